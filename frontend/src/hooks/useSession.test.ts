// The session's race rules, with the backend's answers held back so that their order can be chosen.
import { act, renderHook, waitFor } from "@testing-library/react";
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { useSession } from "./useSession";

let runtime: FakeRuntime;
let pending: { resolve: (id: string) => void; reject: (e: unknown) => void }[];

beforeEach(() => {
  runtime = installFakeRuntime();
  pending = [];
  runtime.answer(
    "CreateSession",
    () =>
      new Promise((resolve, reject) => {
        pending.push({ resolve, reject });
      }),
  );
});

const closed = () => runtime.calls.filter((c) => c.operation === "CloseSession").map((c) => c.args[0]);

describe("useSession", () => {
  it("connects, and leaving closes the held session", async () => {
    const { result, unmount } = renderHook(() => useSession(1));
    expect(result.current.status).toBe("connecting");
    await act(async () => pending[0]!.resolve("s1"));
    expect(result.current).toMatchObject({ sessionId: "s1", status: "connected" });
    unmount();
    expect(closed()).toEqual(["s1"]);
  });

  it("closes at once a session created after the workspace was left", async () => {
    const { unmount } = renderHook(() => useSession(1));
    unmount();
    await act(async () => pending[0]!.resolve("late"));
    await waitFor(() => expect(closed()).toEqual(["late"]));
  });

  it("closes the old connection's late session and keeps the new one", async () => {
    const { result, rerender } = renderHook(({ id }) => useSession(id), { initialProps: { id: 1 } });
    rerender({ id: 2 });
    await act(async () => pending[1]!.resolve("for-2"));
    await act(async () => pending[0]!.resolve("for-1"));
    expect(result.current.sessionId).toBe("for-2");
    expect(closed()).toEqual(["for-1"]);
  });

  it("reconnect closes the held session and creates a new one; a failure shows its text", async () => {
    const { result, unmount } = renderHook(() => useSession(1));
    await act(async () => pending[0]!.resolve("s1"));
    act(() => result.current.reconnect());
    expect(result.current).toMatchObject({ sessionId: null, status: "connecting" });
    expect(closed()).toEqual(["s1"]);
    await act(async () => pending[1]!.reject("connection refused"));
    expect(result.current).toMatchObject({ status: "error", error: "connection refused" });
    unmount();
    expect(closed()).toEqual(["s1"]);
  });

  it("an empty failure reads 'Failed to create session'; after disconnect leaving closes nothing more", async () => {
    const { result, unmount } = renderHook(() => useSession(1));
    await act(async () => pending[0]!.reject(""));
    expect(result.current.error).toBe("Failed to create session");
    act(() => result.current.reconnect());
    await act(async () => pending[1]!.resolve("s2"));
    act(() => result.current.disconnect());
    expect(result.current).toMatchObject({ sessionId: null, status: "disconnected" });
    unmount();
    expect(closed()).toEqual(["s2"]);
  });
});
