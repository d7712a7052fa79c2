// The conversation of one chat tab, as plain data and pure functions: the messages made of parts, their stored
// form (`partsJson`), the history sent to the backend, the automatic label, and the reducer that folds the
// assistant's events into the conversation. `useDbChat` keeps the state and performs the effects the reducer
// asks for (storing a message); everything here is tested without rendering.
import { parseJSON, stringifyJSON } from "@/lib/json";
import type { AgentMessage, PersistedChatMessage } from "@/lib/types";

export interface TextPart {
  type: "text";
  text: string;
  state?: "streaming" | "done";
}

export type ToolState = "input-streaming" | "input-available" | "output-available" | "error";

export interface ToolPart {
  type: string; // "tool-" and the tool's name, or "dynamic-tool"
  toolCallId: string;
  toolName?: string;
  state: ToolState;
  input?: unknown;
  output?: unknown;
  errorText?: string;
}

export type MessagePart = TextPart | ToolPart;

export interface ChatMessageData {
  id: string;
  role: "user" | "assistant" | "system";
  parts: MessagePart[];
  model?: string;
}

export interface PendingApproval {
  callId: string;
  toolCallId: string;
  query: string;
  toolName: string;
}

export interface TokenUsage {
  inputTokens: number;
  outputTokens: number;
  contextWindow: number;
}

export type ChatStatus = "idle" | "submitted" | "streaming";

// The text a tool row shows for a call that never got its result because its run ended.
export const STOPPED_TEXT = "Stopped";

export function isTextPart(part: MessagePart): part is TextPart {
  return part.type === "text";
}

export function isToolPart(part: MessagePart): part is ToolPart {
  return part.type.startsWith("tool-") || part.type === "dynamic-tool";
}

// A tool part that is still waiting for its result.
export function isUnfinished(part: ToolPart): boolean {
  return part.state === "input-streaming" || part.state === "input-available";
}

// ---- stored form

// The JSON text of a message's parts: each part with exactly the keys that are set.
export function partsJson(parts: readonly MessagePart[]): string {
  return stringifyJSON(
    parts.map((p) => {
      const out: Record<string, unknown> = {};
      for (const [k, v] of Object.entries(p)) if (v !== undefined) out[k] = v;
      return out;
    }),
  );
}

const ROLES = new Set(["user", "assistant", "system"]);

// A part read back from storage, or null when it is not one (text parts need a text; tool parts an id).
function readPart(value: unknown): MessagePart | null {
  if (typeof value !== "object" || value === null || Array.isArray(value)) return null;
  const p = value as Record<string, unknown>;
  if (p.type === "text") {
    if (typeof p.text !== "string") return null;
    const part: TextPart = { type: "text", text: p.text };
    if (p.state === "streaming" || p.state === "done") part.state = p.state;
    return part;
  }
  if (typeof p.type === "string" && (p.type.startsWith("tool-") || p.type === "dynamic-tool")) {
    const states: ToolState[] = ["input-streaming", "input-available", "output-available", "error"];
    const part: ToolPart = {
      type: p.type,
      toolCallId: typeof p.toolCallId === "string" ? p.toolCallId : "",
      state: states.includes(p.state as ToolState) ? (p.state as ToolState) : "input-streaming",
    };
    if (typeof p.toolName === "string") part.toolName = p.toolName;
    if ("input" in p) part.input = p.input;
    if ("output" in p) part.output = p.output;
    if (typeof p.errorText === "string") part.errorText = p.errorText;
    return part;
  }
  return null;
}

// The parts of a stored `partsJson`; a text that does not parse, or is not a list, gives none. Parts of an
// unknown kind are left out.
export function parseParts(text: string): MessagePart[] {
  let value: unknown;
  try {
    value = parseJSON(text);
  } catch {
    return [];
  }
  if (!Array.isArray(value)) return [];
  return value.map(readPart).filter((p): p is MessagePart => p !== null);
}

export function fromPersisted(message: PersistedChatMessage): ChatMessageData {
  const out: ChatMessageData = {
    id: message.id,
    role: ROLES.has(message.role) ? (message.role as ChatMessageData["role"]) : "assistant",
    parts: parseParts(message.partsJson),
  };
  if (message.model) out.model = message.model;
  return out;
}

export function toPersisted(message: ChatMessageData, sessionId: string, createdAt: number): PersistedChatMessage {
  return {
    id: message.id,
    sessionId,
    role: message.role,
    partsJson: partsJson(message.parts),
    model: message.model ?? "",
    createdAt,
  };
}

// ---- history for the backend

function toolNameOf(part: ToolPart): string {
  if (part.toolName) return part.toolName;
  return part.type.startsWith("tool-") ? part.type.slice("tool-".length) : part.type;
}

// A part is never changed in place (a change makes a new part), so its result's text, written out again for
// every question of a long conversation, is kept per part.
const resultContents = new WeakMap<ToolPart, string>();

function resultContent(part: ToolPart): string {
  if (part.state === "error") return `Error: ${part.errorText || "unknown error"}`;
  if (part.state !== "output-available") return "";
  if (part.output === undefined) return '""';
  let content = resultContents.get(part);
  if (content === undefined) {
    content = stringifyJSON(part.output);
    resultContents.set(part, content);
  }
  return content;
}

// The conversation as the backend's AgentMessage list: text parts joined, tool parts as calls, and after an
// assistant message with calls one "tool" message with their results.
export function serializeMessages(messages: readonly ChatMessageData[]): AgentMessage[] {
  const out: AgentMessage[] = [];
  for (const m of messages) {
    const texts = m.parts.filter(isTextPart);
    const tools = m.parts.filter(isToolPart);
    const msg: AgentMessage = { role: m.role };
    if (texts.length > 0) msg.text = texts.map((t) => t.text).join("");
    if (tools.length > 0) {
      msg.toolCalls = tools.map((t) => ({
        id: t.toolCallId,
        name: toolNameOf(t),
        input: t.input === undefined ? "{}" : stringifyJSON(t.input),
      }));
    }
    out.push(msg);
    if (m.role === "assistant" && tools.length > 0) {
      out.push({ role: "tool", toolResults: tools.map((t) => ({ toolCallId: t.toolCallId, content: resultContent(t) })) });
    }
  }
  return out;
}

// ---- automatic label

const LABEL_CHARS = 40;

// A session's label from its first message: the first 40 characters, and "…" when there were more.
export function autoLabel(text: string): string {
  const chars = Array.from(text);
  return chars.length > LABEL_CHARS ? `${chars.slice(0, LABEL_CHARS).join("")}…` : text;
}

// ---- the event reducer

export interface ConversationState {
  messages: ChatMessageData[];
  status: ChatStatus;
  error: string | null;
  approvals: PendingApproval[];
  usage: TokenUsage | null;
  // The run this panel started last: events of any other run are ignored. Null before the first send.
  runId: string | null;
  // Whether that run has not yet sent its closing event (done or error).
  runOpen: boolean;
}

export function initialConversation(messages: ChatMessageData[]): ConversationState {
  return { messages, status: "idle", error: null, approvals: [], usage: null, runId: null, runOpen: false };
}

export type ChatEventName =
  | "chat:text_delta"
  | "chat:tool_start"
  | "chat:tool_result"
  | "chat:approval_request"
  | "chat:usage"
  | "chat:done"
  | "chat:error";

export const CHAT_EVENTS: readonly ChatEventName[] = [
  "chat:text_delta",
  "chat:tool_start",
  "chat:tool_result",
  "chat:approval_request",
  "chat:usage",
  "chat:done",
  "chat:error",
];

export type ChatPayload = Record<string, unknown>;

// What the reducer gives back: the next state, and the message to store when the event asks for it.
export interface Reduced {
  state: ConversationState;
  store?: ChatMessageData;
}

const text = (v: unknown): string => (typeof v === "string" ? v : "");
const count = (v: unknown): number => (typeof v === "number" ? v : Number(text(v)) || 0);

function parseOr(textValue: string, fallback: unknown): unknown {
  try {
    return parseJSON(textValue);
  } catch {
    return fallback;
  }
}

function lastAssistant(messages: readonly ChatMessageData[]): ChatMessageData | null {
  const last = messages[messages.length - 1];
  return last && last.role === "assistant" ? last : null;
}

function replaceLast(messages: ChatMessageData[], message: ChatMessageData): ChatMessageData[] {
  const next = messages.slice();
  next[next.length - 1] = message;
  return next;
}

// The last message with every tool call that never got its result marked as stopped; the same object when
// there is none, so an unchanged message is not drawn again.
export function markStopped(message: ChatMessageData): ChatMessageData {
  if (!message.parts.some((p) => isToolPart(p) && isUnfinished(p))) return message;
  return {
    ...message,
    parts: message.parts.map((p) => (isToolPart(p) && isUnfinished(p) ? { ...p, state: "error", errorText: STOPPED_TEXT } : p)),
  };
}

// The end of the latest run (done, error or stop): nothing of it is left waiting.
function endRun(state: ConversationState): ConversationState {
  const last = lastAssistant(state.messages);
  const marked = last ? markStopped(last) : null;
  const messages = marked && marked !== last ? replaceLast(state.messages, marked) : state.messages;
  return { ...state, messages, approvals: [], status: "idle" };
}

// Whether an event belongs to the panel's latest run. An event without a runId (a backend that does not send
// one) is taken as the latest run's.
export function isCurrentRun(state: ConversationState, payload: ChatPayload): boolean {
  if (!("runId" in payload) || payload.runId === undefined) return true;
  return payload.runId === state.runId;
}

// Appends streamed text to the last assistant message (several deltas at once when batched).
export function appendText(state: ConversationState, delta: string): ConversationState {
  const last = lastAssistant(state.messages);
  if (!last || delta === "") return state;
  const parts = last.parts.slice();
  const tail = parts[parts.length - 1];
  if (tail && isTextPart(tail)) parts[parts.length - 1] = { ...tail, text: tail.text + delta };
  else parts.push({ type: "text", text: delta, state: "streaming" });
  return { ...state, messages: replaceLast(state.messages, { ...last, parts }) };
}

// Folds one event of the panel's own session into the conversation. Events of another run are ignored.
export function reduceEvent(state: ConversationState, name: ChatEventName, payload: ChatPayload): Reduced {
  if (!isCurrentRun(state, payload)) return { state };
  switch (name) {
    case "chat:text_delta":
      return { state: appendText(state, text(payload.text)) };
    case "chat:tool_start": {
      const last = lastAssistant(state.messages);
      if (!last) return { state };
      const toolName = text(payload.toolName);
      const part: ToolPart = { type: `tool-${toolName}`, toolCallId: text(payload.toolCallId), toolName, state: "input-streaming", input: {} };
      return { state: { ...state, messages: replaceLast(state.messages, { ...last, parts: [...last.parts, part] }) } };
    }
    case "chat:tool_result": {
      const id = text(payload.toolCallId);
      const inputText = text(payload.input);
      const error = text(payload.error);
      let changed = false;
      const messages = state.messages.map((m) => {
        if (m.role !== "assistant" || !m.parts.some((p) => isToolPart(p) && p.toolCallId === id)) return m;
        changed = true;
        return {
          ...m,
          parts: m.parts.map((p) => {
            if (!isToolPart(p) || p.toolCallId !== id) return p;
            const next: ToolPart = { ...p, input: inputText !== "" ? parseOr(inputText, p.input) : p.input };
            if (error !== "") {
              next.state = "error";
              next.errorText = error;
              delete next.output;
            } else {
              next.state = "output-available";
              next.output = parseOr(text(payload.output), text(payload.output));
              delete next.errorText;
            }
            return next;
          }),
        };
      });
      return { state: changed ? { ...state, messages } : state };
    }
    case "chat:approval_request": {
      const approval: PendingApproval = {
        callId: text(payload.callId),
        toolCallId: text(payload.toolCallId),
        query: text(payload.query),
        toolName: text(payload.toolName),
      };
      if (state.approvals.some((a) => a.callId === approval.callId)) return { state };
      return { state: { ...state, approvals: [...state.approvals, approval] } };
    }
    case "chat:usage":
      return {
        state: {
          ...state,
          usage: { inputTokens: count(payload.inputTokens), outputTokens: count(payload.outputTokens), contextWindow: count(payload.contextWindow) },
        },
      };
    case "chat:done": {
      const next = { ...endRun(state), runOpen: false };
      const last = lastAssistant(next.messages);
      return last ? { state: next, store: last } : { state: next };
    }
    case "chat:error": {
      const message = text(payload.message);
      let next: ConversationState = { ...endRun(state), error: message, runOpen: false };
      const last = lastAssistant(next.messages);
      if (!last || last.parts.length === 0) return { state: next };
      if (last.parts.some((p) => isTextPart(p) && p.text.includes("Error:"))) return { state: next, store: last };
      const noted: ChatMessageData = { ...last, parts: [...last.parts, { type: "text", text: `\n\n**Error:** ${message}`, state: "done" }] };
      next = { ...next, messages: replaceLast(next.messages, noted) };
      return { state: next, store: noted };
    }
  }
}

// The user's new message and the empty assistant message that the run fills; `runId` names the run.
export function startTurn(state: ConversationState, user: ChatMessageData, assistant: ChatMessageData, runId: string): ConversationState {
  return {
    ...state,
    messages: [...state.messages, user, assistant],
    status: "streaming",
    error: null,
    approvals: [],
    runId,
    runOpen: true,
  };
}

// Stop: the panel is idle at once and nothing of the run is left waiting. The run stays the latest, so its
// closing event still stores the message (with whatever arrived in between).
export function stopTurn(state: ConversationState): Reduced {
  const next = endRun(state);
  const last = lastAssistant(next.messages);
  return last && last.parts.length > 0 ? { state: next, store: last } : { state: next };
}

// "Skip": the call's row turns red at once and its card goes.
export function skipApproval(state: ConversationState, approval: PendingApproval): ConversationState {
  return {
    ...state,
    approvals: state.approvals.filter((a) => a.callId !== approval.callId),
    messages: state.messages.map((m) =>
      m.role === "assistant" && m.parts.some((p) => isToolPart(p) && p.toolCallId === approval.toolCallId)
        ? {
            ...m,
            parts: m.parts.map((p) =>
              isToolPart(p) && p.toolCallId === approval.toolCallId ? { ...p, state: "error" as const, errorText: "Skipped" } : p,
            ),
          }
        : m,
    ),
  };
}

export function resolveApproval(state: ConversationState, callId: string): ConversationState {
  return { ...state, approvals: state.approvals.filter((a) => a.callId !== callId) };
}

// A random version-4 UUID (the runtime's own where the page may use it).
export function randomUUID(): string {
  if (typeof crypto !== "undefined" && typeof crypto.randomUUID === "function") {
    try {
      return crypto.randomUUID();
    } catch {
      // not a secure context: made by hand below
    }
  }
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  b[6] = (b[6]! & 0x0f) | 0x40;
  b[8] = (b[8]! & 0x3f) | 0x80;
  const h = Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}
