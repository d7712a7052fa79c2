import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { installFakeRuntime } from "@/test/fakeRuntime";
import type { ChatRequest, PersistedChatMessage } from "@/lib/types";
import { useDbChat } from "./useDbChat";

// The fake runtime with event delivery: `emit` hands a payload to the page's listeners of that event.
function runtimeWithEvents() {
  const fake = installFakeRuntime();
  const listeners = new Map<string, Set<(p: unknown) => void>>();
  window.talvin!.runtime!.EventsOn = (name, cb) => {
    const set = listeners.get(name) ?? new Set();
    set.add(cb);
    listeners.set(name, set);
    return () => set.delete(cb);
  };
  const emit = (name: string, payload: Record<string, unknown>) => act(() => listeners.get(name)?.forEach((cb) => cb(payload)));
  const saved = () => fake.calls.filter((c) => c.operation === "SaveChatMessage").map((c) => c.args[0] as PersistedChatMessage);
  const started = () => fake.calls.filter((c) => c.operation === "StartChat").map((c) => c.args[0] as ChatRequest);
  return { fake, emit, saved, started, listeners };
}

const flushFrames = () => act(() => new Promise((r) => setTimeout(r, 40)));

describe("useDbChat", () => {
  it("sends a turn, draws batched deltas, stores both messages and labels the session once", async () => {
    const rt = runtimeWithEvents();
    const onLabel = vi.fn();
    const { result } = renderHook(() => useDbChat({ connectionId: 7, tabId: "tab", initialMessages: [], readOnly: true, onLabel }));
    act(() => result.current.send("How many rows are in @orders today, roughly speaking?", ["orders"]));
    expect(result.current.status).toBe("streaming");
    const [request] = rt.started();
    expect(request).toMatchObject({ sessionId: "tab", connectionId: 7, contextTables: ["orders"], readOnly: true, messages: [{ role: "user", text: "How many rows are in @orders today, roughly speaking?" }] });
    expect(request!.runId).toMatch(/^[0-9a-f-]{36}$/);
    expect(onLabel).toHaveBeenCalledWith("tab", "How many rows are in @orders today, roug…");
    expect(rt.fake.calls.filter((c) => c.operation === "UpdateChatSessionLabel")).toHaveLength(1);
    expect(rt.saved().map((m) => m.role)).toEqual(["user"]);

    const run = request!.runId;
    rt.emit("chat:text_delta", { sessionId: "tab", runId: run, text: "Hel" });
    rt.emit("chat:text_delta", { sessionId: "other-tab", runId: run, text: "NOT MINE" });
    rt.emit("chat:text_delta", { sessionId: "tab", runId: run, text: "lo" });
    // The done that follows at once still stores every delta before it.
    rt.emit("chat:done", { sessionId: "tab", runId: run });
    expect(result.current.status).toBe("idle");
    const last = rt.saved().at(-1)!;
    expect(last.role).toBe("assistant");
    expect(JSON.parse(last.partsJson)).toEqual([{ type: "text", text: "Hello", state: "streaming" }]);

    act(() => result.current.send("again", []));
    expect(rt.fake.calls.filter((c) => c.operation === "UpdateChatSessionLabel")).toHaveLength(1);
  });

  it("ignores a stopped run's late events after the next send, and keeps what the stopped run wrote", async () => {
    const rt = runtimeWithEvents();
    const { result } = renderHook(() => useDbChat({ connectionId: 1, tabId: "tab", initialMessages: [], readOnly: false }));
    act(() => result.current.send("first", []));
    const first = rt.started()[0]!.runId;
    rt.emit("chat:text_delta", { sessionId: "tab", runId: first, text: "partial" });
    await flushFrames();
    act(() => result.current.stop());
    expect(result.current.status).toBe("idle");
    expect(rt.fake.calls.some((c) => c.operation === "StopChat" && c.args[0] === "tab")).toBe(true);
    expect(JSON.parse(rt.saved().at(-1)!.partsJson)).toEqual([{ type: "text", text: "partial", state: "streaming" }]);

    act(() => result.current.send("second", []));
    const second = rt.started()[1]!.runId;
    expect(second).not.toBe(first);
    // The second request carries the stopped answer in its history.
    expect(rt.started()[1]!.messages.map((m) => m.text)).toEqual(["first", "partial", "second"]);
    rt.emit("chat:text_delta", { sessionId: "tab", runId: first, text: " late" });
    rt.emit("chat:done", { sessionId: "tab", runId: first });
    expect(result.current.status).toBe("streaming");
    rt.emit("chat:text_delta", { sessionId: "tab", runId: second, text: "fresh" });
    rt.emit("chat:done", { sessionId: "tab", runId: second });
    expect(result.current.messages.map((m) => m.parts.map((p) => ("text" in p ? p.text : p.type)).join(""))).toEqual(["first", "partial", "second", "fresh"]);
  });

  it("keeps the card after a failed Run, and no panel listens once it ends", async () => {
    const rt = runtimeWithEvents();
    rt.fake.reject("SubmitApproval", "no pending approval: k1");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result, unmount } = renderHook(() => useDbChat({ connectionId: 1, tabId: "tab", initialMessages: [], readOnly: false }));
    act(() => result.current.send("q", []));
    const run = rt.started()[0]!.runId;
    rt.emit("chat:tool_start", { sessionId: "tab", runId: run, toolCallId: "c1", toolName: "run_query" });
    rt.emit("chat:approval_request", { sessionId: "tab", runId: run, callId: "k1", toolCallId: "c1", query: "SELECT 1", toolName: "run_query" });
    await act(async () => result.current.decide("k1", true));
    expect(result.current.approvals).toHaveLength(1);
    expect(errors).toHaveBeenCalledWith("[useDbChat] SubmitApproval failed:", "no pending approval: k1");
    unmount();
    expect([...rt.listeners.values()].every((s) => s.size === 0)).toBe(true);
    errors.mockRestore();
  });
});

describe("useDbChat when the backend refuses the turn", () => {
  it("ends the turn with the refusal instead of waiting", async () => {
    const rt = runtimeWithEvents();
    rt.fake.reject("StartChat", "the backend operation StartChat is not available");
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    const { result } = renderHook(() => useDbChat({ connectionId: 1, tabId: "tab", initialMessages: [], readOnly: false }));
    await act(async () => result.current.send("hello", []));
    expect(result.current.status).toBe("idle");
    expect(result.current.error).toBe("the backend operation StartChat is not available");
    errors.mockRestore();
  });
});
