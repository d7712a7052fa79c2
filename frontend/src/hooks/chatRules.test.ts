import { describe, expect, it } from "vitest";
import {
  autoLabel,
  fromPersisted,
  initialConversation,
  parseParts,
  partsJson,
  reduceEvent,
  serializeMessages,
  skipApproval,
  startTurn,
  stopTurn,
  type ChatEventName,
  type ChatMessageData,
  type ChatPayload,
  type ConversationState,
  type ToolPart,
} from "./chatRules";

const user = (text: string, id = "u1"): ChatMessageData => ({ id, role: "user", parts: [{ type: "text", text, state: "done" }] });
const assistant = (parts: ChatMessageData["parts"] = [], id = "a1"): ChatMessageData => ({ id, role: "assistant", parts });
const tool = (id: string, name: string, extra: Partial<ToolPart> = {}): ToolPart => ({
  type: `tool-${name}`,
  toolCallId: id,
  toolName: name,
  state: "output-available",
  input: { sql: "SELECT 1" },
  output: { rows: [{ n: 1 }], rowCount: 1, truncated: false, success: true },
  ...extra,
});

// A panel that has sent one message in run "r1" and waits for its events.
function running(messages: ChatMessageData[] = []): ConversationState {
  return startTurn(initialConversation(messages), user("question"), assistant(), "r1");
}

function fold(state: ConversationState, events: [ChatEventName, ChatPayload][]) {
  const stored: ChatMessageData[] = [];
  for (const [name, payload] of events) {
    const r = reduceEvent(state, name, { sessionId: "s", runId: "r1", ...payload });
    state = r.state;
    if (r.store) stored.push(r.store);
  }
  return { state, stored };
}

const lastParts = (s: ConversationState) => s.messages[s.messages.length - 1]!.parts;

describe("serializeMessages", () => {
  it.each([
    ["a user message is its text", [user("hi")], [{ role: "user", text: "hi" }]],
    ["text parts are joined with nothing between", [assistant([{ type: "text", text: "Hel" }, { type: "text", text: "lo" }])], [{ role: "assistant", text: "Hello" }]],
    ["an assistant message without parts has only its role", [assistant()], [{ role: "assistant" }]],
    [
      "a finished call sends its input and its output as JSON text",
      [assistant([tool("c1", "run_query")])],
      [
        { role: "assistant", toolCalls: [{ id: "c1", name: "run_query", input: '{"sql":"SELECT 1"}' }] },
        { role: "tool", toolResults: [{ toolCallId: "c1", content: '{"rows":[{"n":1}],"rowCount":1,"truncated":false,"success":true}' }] },
      ],
    ],
    [
      "a failed call sends Error: and its text; an empty text is unknown error",
      [assistant([tool("c1", "run_query", { state: "error", errorText: "boom", output: undefined }), tool("c2", "get_schema", { state: "error", errorText: "", output: undefined })])],
      [
        { role: "assistant", toolCalls: [{ id: "c1", name: "run_query", input: '{"sql":"SELECT 1"}' }, { id: "c2", name: "get_schema", input: '{"sql":"SELECT 1"}' }] },
        { role: "tool", toolResults: [{ toolCallId: "c1", content: "Error: boom" }, { toolCallId: "c2", content: "Error: unknown error" }] },
      ],
    ],
    [
      "a call without input, output or result: {}, two quotes, and the empty text",
      [assistant([{ type: "dynamic-tool", toolCallId: "c1", state: "output-available" }, { type: "tool-list_tables", toolCallId: "c2", state: "input-streaming" }])],
      [
        { role: "assistant", toolCalls: [{ id: "c1", name: "dynamic-tool", input: "{}" }, { id: "c2", name: "list_tables", input: "{}" }] },
        { role: "tool", toolResults: [{ toolCallId: "c1", content: '""' }, { toolCallId: "c2", content: "" }] },
      ],
    ],
    [
      "text and calls of one message travel together",
      [user("q"), assistant([{ type: "text", text: "Looking." }, tool("c1", "list_tables", { output: "plain" })])],
      [
        { role: "user", text: "q" },
        { role: "assistant", text: "Looking.", toolCalls: [{ id: "c1", name: "list_tables", input: '{"sql":"SELECT 1"}' }] },
        { role: "tool", toolResults: [{ toolCallId: "c1", content: '"plain"' }] },
      ],
    ],
  ])("%s", (_name, messages, expected) => {
    expect(serializeMessages(messages as ChatMessageData[])).toEqual(expected);
  });
});

describe("stored parts", () => {
  it("round-trips parts with only the keys that are set, and reads what it can", () => {
    const parts = [{ type: "text" as const, text: "a", state: "done" as const }, tool("c1", "run_query", { output: undefined, state: "input-streaming" })];
    expect(partsJson(parts)).toBe('[{"type":"text","text":"a","state":"done"},{"type":"tool-run_query","toolCallId":"c1","toolName":"run_query","state":"input-streaming","input":{"sql":"SELECT 1"}}]');
    expect(parseParts(partsJson(parts))).toEqual([parts[0], { ...parts[1], output: undefined }].map((p) => JSON.parse(JSON.stringify(p))));
    expect(parseParts("not json")).toEqual([]);
    expect(parseParts('{"type":"text"}')).toEqual([]);
    expect(parseParts('[{"type":"image"},{"type":"text","text":"x"},{"type":"text"}]')).toEqual([{ type: "text", text: "x" }]);
    // Big numbers in stored results keep their digits.
    expect(partsJson(parseParts('[{"type":"tool-run_query","toolCallId":"c","state":"output-available","output":{"n":12345678901234567890}}]'))).toContain("12345678901234567890");
  });

  it("reads a stored record: unknown role as assistant, empty model as none", () => {
    expect(fromPersisted({ id: "m", sessionId: "s", role: "user", partsJson: "[]", model: "", createdAt: 1 })).toEqual({ id: "m", role: "user", parts: [] });
    expect(fromPersisted({ id: "m", sessionId: "s", role: "robot", partsJson: "[]", model: "x", createdAt: 1 })).toEqual({ id: "m", role: "assistant", parts: [], model: "x" });
  });
});

describe("autoLabel", () => {
  it.each([
    ["short", "short"],
    ["a".repeat(40), "a".repeat(40)],
    ["b".repeat(60), `${"b".repeat(40)}…`],
    ["😀".repeat(41), `${"😀".repeat(40)}…`],
  ])("%s", (text, label) => expect(autoLabel(text)).toBe(label));
});

describe("the event reducer", () => {
  it("streams deltas into one text part and starts a new one after a tool", () => {
    const { state } = fold(running(), [
      ["chat:text_delta", { text: "Hel" }],
      ["chat:text_delta", { text: "lo" }],
      ["chat:tool_start", { toolCallId: "c1", toolName: "run_query" }],
      ["chat:text_delta", { text: "after" }],
    ]);
    expect(lastParts(state)).toEqual([
      { type: "text", text: "Hello", state: "streaming" },
      { type: "tool-run_query", toolCallId: "c1", toolName: "run_query", state: "input-streaming", input: {} },
      { type: "text", text: "after", state: "streaming" },
    ]);
  });

  it("drops text and tools when the last message is not the assistant's", () => {
    const state = initialConversation([user("q")]);
    const r = reduceEvent(state, "chat:text_delta", { sessionId: "s", text: "x" });
    expect(reduceEvent(r.state, "chat:tool_start", { sessionId: "s", toolCallId: "c", toolName: "t" }).state.messages).toEqual([user("q")]);
  });

  it.each([
    ["a result with output JSON", { input: '{"sql":"SELECT 2"}', output: '{"rowCount":3}', error: "" }, { state: "output-available", input: { sql: "SELECT 2" }, output: { rowCount: 3 } }],
    ["output that is not JSON stays text", { input: "", output: "plain words", error: "" }, { state: "output-available", input: {}, output: "plain words" }],
    ["an invalid input keeps the old one", { input: "{oops", output: "1", error: "" }, { state: "output-available", input: {}, output: 1 }],
    ["an error", { input: '{"sql":"x"}', output: "", error: "boom" }, { state: "error", input: { sql: "x" }, errorText: "boom" }],
  ])("tool result: %s", (_name, payload, expected) => {
    const { state } = fold(running(), [
      ["chat:tool_start", { toolCallId: "c1", toolName: "run_query" }],
      ["chat:tool_result", { toolCallId: "c1", toolName: "run_query", ...payload }],
    ]);
    expect(lastParts(state)[0]).toMatchObject(expected);
  });

  it("replaces a call in every assistant message and ignores an unknown call", () => {
    const before = running([assistant([tool("c1", "run_query", { state: "input-streaming" })], "old")]);
    const { state } = fold(before, [["chat:tool_result", { toolCallId: "c1", output: "{}", error: "" }]]);
    expect(state.messages[0]!.parts[0]).toMatchObject({ state: "output-available", output: {} });
    expect(fold(before, [["chat:tool_result", { toolCallId: "nope", output: "{}", error: "" }]]).state).toBe(before);
  });

  it.each([
    ["adds the note once to a message with parts, and stores it", [{ type: "text" as const, text: "partial" }], ["partial", "\n\n**Error:** stream error: x"], 1],
    ["keeps a message that already holds an error note", [{ type: "text" as const, text: "Error: earlier" }], ["Error: earlier"], 1],
    ["adds nothing and stores nothing before any text or tool", [], [], 0],
  ])("chat:error %s", (_name, parts, texts, storedCount) => {
    let state = running();
    if (parts.length) state = { ...state, messages: [...state.messages.slice(0, -1), assistant(parts)] };
    const r = fold(state, [["chat:error", { message: "stream error: x" }]]);
    expect(r.state.error).toBe("stream error: x");
    expect(r.state.status).toBe("idle");
    expect(lastParts(r.state).map((p) => (p as { text: string }).text)).toEqual(texts);
    expect(r.stored).toHaveLength(storedCount);
  });

  it("done stores the assistant message with every delta, clears approvals and stops waiting rows", () => {
    const { state, stored } = fold(running(), [
      ["chat:text_delta", { text: "Let me look." }],
      ["chat:tool_start", { toolCallId: "c1", toolName: "run_query" }],
      ["chat:approval_request", { callId: "k1", toolCallId: "c1", query: "SELECT 1", toolName: "run_query" }],
      ["chat:approval_request", { callId: "k1", toolCallId: "c1", query: "SELECT 1", toolName: "run_query" }],
      ["chat:usage", { inputTokens: 10, outputTokens: 2, contextWindow: 100 }],
    ]);
    expect(state.approvals).toHaveLength(1);
    expect(state.usage).toEqual({ inputTokens: 10, outputTokens: 2, contextWindow: 100 });
    const done = fold(state, [["chat:done", {}]]);
    expect(done.state.status).toBe("idle");
    expect(done.state.approvals).toEqual([]);
    expect(done.stored).toHaveLength(1);
    expect(done.stored[0]!.parts).toEqual([
      { type: "text", text: "Let me look.", state: "streaming" },
      { type: "tool-run_query", toolCallId: "c1", toolName: "run_query", state: "error", errorText: "Stopped", input: {} },
    ]);
    expect(stored).toEqual([]);
  });

  it("ignores every event of another run: a stopped turn's late done cannot end the next one", () => {
    let state = fold(running(), [["chat:text_delta", { text: "first answer, cut" }]]).state;
    const stopped = stopTurn(state);
    expect(stopped.state.status).toBe("idle");
    expect(stopped.store?.parts).toEqual([{ type: "text", text: "first answer, cut", state: "streaming" }]);
    state = startTurn(stopped.state, user("next", "u2"), assistant([], "a2"), "r2");
    for (const name of ["chat:text_delta", "chat:tool_start", "chat:tool_result", "chat:approval_request", "chat:done", "chat:error"] as ChatEventName[]) {
      const r = reduceEvent(state, name, { sessionId: "s", runId: "r1", text: "late", toolCallId: "c", callId: "k", message: "late" });
      expect(r.state, name).toBe(state);
      expect(r.store, name).toBeUndefined();
    }
    const next = reduceEvent(state, "chat:text_delta", { sessionId: "s", runId: "r2", text: "second" });
    expect(lastParts(next.state)).toEqual([{ type: "text", text: "second", state: "streaming" }]);
    expect(reduceEvent(next.state, "chat:done", { sessionId: "s", runId: "r2" }).store?.id).toBe("a2");
    // An event without a runId (an older backend) still counts as the latest run's.
    expect(reduceEvent(state, "chat:text_delta", { sessionId: "s", text: "x" }).state).not.toBe(state);
  });

  it("Skip turns the row red at once and the backend's result replaces the text", () => {
    let state = fold(running(), [
      ["chat:tool_start", { toolCallId: "c1", toolName: "run_query" }],
      ["chat:approval_request", { callId: "k1", toolCallId: "c1", query: "SELECT 1", toolName: "run_query" }],
    ]).state;
    state = skipApproval(state, state.approvals[0]!);
    expect(state.approvals).toEqual([]);
    expect(lastParts(state)[0]).toMatchObject({ state: "error", errorText: "Skipped" });
    state = fold(state, [["chat:tool_result", { toolCallId: "c1", output: "", error: "skipped by user" }]]).state;
    expect(lastParts(state)[0]).toMatchObject({ state: "error", errorText: "skipped by user" });
  });

  it("stop without any part stores nothing", () => {
    expect(stopTurn(running()).store).toBeUndefined();
  });
});
