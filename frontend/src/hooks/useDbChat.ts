// The conversation of one chat tab: its messages, sending a turn to the assistant, the assistant's events,
// approvals, stop, storing every message, and the automatic label. The rules live in chatRules.ts; this hook
// holds the state, listens to the backend and performs the calls.
import { useCallback, useEffect, useRef, useState } from "react";
import { track } from "@/lib/analytics";
import { errorText, onEvent, saveChatMessage, startChat, stopChat, submitApproval, updateChatSessionLabel } from "@/lib/bridge";
import {
  appendText,
  autoLabel,
  CHAT_EVENTS,
  initialConversation,
  isCurrentRun,
  randomUUID,
  reduceEvent,
  resolveApproval,
  serializeMessages,
  skipApproval,
  startTurn,
  stopTurn,
  toPersisted,
  type ChatEventName,
  type ChatMessageData,
  type ChatPayload,
  type ConversationState,
  type PendingApproval,
  type Reduced,
} from "./chatRules";

export interface UseDbChatOptions {
  connectionId: number;
  tabId: string;
  initialMessages: ChatMessageData[];
  readOnly: boolean;
  onLabel?: (tabId: string, label: string) => void;
}

export interface DbChat {
  messages: ChatMessageData[];
  status: ConversationState["status"];
  error: string | null;
  usage: ConversationState["usage"];
  approvals: PendingApproval[];
  send: (text: string, contextTables: string[]) => void;
  stop: () => void;
  decide: (callId: string, approved: boolean) => void;
}

// Text deltas are drawn at most once per frame: a model that writes faster than the screen refreshes costs
// one drawing per frame, not one per delta.
const nextFrame: (fn: () => void) => () => void =
  typeof requestAnimationFrame === "function"
    ? (fn) => {
        const id = requestAnimationFrame(fn);
        return () => cancelAnimationFrame(id);
      }
    : (fn) => {
        const id = setTimeout(fn, 16);
        return () => clearTimeout(id);
      };

export function useDbChat({ connectionId, tabId, initialMessages, readOnly, onLabel }: UseDbChatOptions): DbChat {
  const [state, setState] = useState<ConversationState>(() => initialConversation(initialMessages));
  // The handlers read and write the latest state here, so a message stored at the run's end holds every delta.
  const stateRef = useRef(state);
  const labelSet = useRef(initialMessages.length > 0);
  const createdAt = useRef(new Map<string, number>());
  const pendingText = useRef("");
  const cancelFrame = useRef<(() => void) | null>(null);
  const options = useRef({ connectionId, tabId, readOnly, onLabel });
  options.current = { connectionId, tabId, readOnly, onLabel };

  const commit = useCallback((next: ConversationState) => {
    if (next === stateRef.current) return;
    stateRef.current = next;
    setState(next);
  }, []);

  const store = useCallback((message: ChatMessageData) => {
    const { tabId: sessionId } = options.current;
    const at = createdAt.current.get(message.id) ?? Date.now();
    saveChatMessage(toPersisted(message, sessionId, at)).catch((err: unknown) =>
      console.error("[useDbChat] SaveChatMessage failed:", sessionId, message.role, err),
    );
  }, []);

  const apply = useCallback(
    (reduced: Reduced) => {
      commit(reduced.state);
      if (reduced.store) store(reduced.store);
    },
    [commit, store],
  );

  // Draws the text that arrived since the last frame.
  const flush = useCallback(() => {
    cancelFrame.current?.();
    cancelFrame.current = null;
    const delta = pendingText.current;
    if (delta === "") return;
    pendingText.current = "";
    commit(appendText(stateRef.current, delta));
  }, [commit]);

  useEffect(() => {
    const offs = CHAT_EVENTS.map((name: ChatEventName) =>
      onEvent<ChatPayload>(name, (payload) => {
        if (!payload || payload.sessionId !== options.current.tabId) return;
        if (name === "chat:text_delta") {
          if (!isCurrentRun(stateRef.current, payload)) return;
          pendingText.current += typeof payload.text === "string" ? payload.text : "";
          cancelFrame.current ??= nextFrame(flush);
          return;
        }
        // Everything else keeps its place after the text that came before it.
        flush();
        apply(reduceEvent(stateRef.current, name, payload));
      }),
    );
    return () => {
      for (const off of offs) off();
      cancelFrame.current?.();
      cancelFrame.current = null;
    };
  }, [apply, flush]);

  const send = useCallback(
    (text: string, contextTables: string[]) => {
      const current = stateRef.current;
      if (current.status !== "idle" || text.trim() === "") return;
      flush();
      const { connectionId: connection, tabId: sessionId, readOnly: ro, onLabel: label } = options.current;
      // A stopped run that has not closed yet will be ignored from now on: keep what it wrote.
      const last = current.messages[current.messages.length - 1];
      if (current.runOpen && last?.role === "assistant" && last.parts.length > 0) store(last);

      const user: ChatMessageData = { id: randomUUID(), role: "user", parts: [{ type: "text", text, state: "done" }] };
      createdAt.current.set(user.id, Date.now());
      if (!labelSet.current) {
        labelSet.current = true;
        const title = autoLabel(text);
        updateChatSessionLabel(sessionId, title).catch((err: unknown) => console.error("[useDbChat] UpdateChatSessionLabel failed:", err));
        label?.(sessionId, title);
      }
      store(user);
      track("chat_message_sent", { provider: "proxy", model: "claude-sonnet-4-6" });
      const runId = randomUUID();
      const messages = serializeMessages([...current.messages, user]);
      const assistant: ChatMessageData = { id: randomUUID(), role: "assistant", parts: [] };
      createdAt.current.set(assistant.id, Date.now());
      commit(startTurn(current, user, assistant, runId));
      // A turn the backend never took (no bindings, a refused call) ends like a failed run instead of
      // waiting for events that will not come.
      startChat({ sessionId, connectionId: connection, messages, contextTables, readOnly: ro, runId }).catch((err: unknown) => {
        console.error("[useDbChat] StartChat failed:", err);
        apply(reduceEvent(stateRef.current, "chat:error", { sessionId, runId, message: errorText(err) || "the chat could not be started" }));
      });
    },
    [apply, commit, flush, store],
  );

  const stop = useCallback(() => {
    flush();
    const { tabId: sessionId } = options.current;
    stopChat(sessionId).catch((err: unknown) => console.error("[useDbChat] StopChat failed:", err));
    apply(stopTurn(stateRef.current));
  }, [apply, flush]);

  const decide = useCallback(
    (callId: string, approved: boolean) => {
      const approval = stateRef.current.approvals.find((a) => a.callId === callId);
      if (!approval) return;
      if (!approved) {
        commit(skipApproval(stateRef.current, approval));
        submitApproval(callId, false).catch((err: unknown) => console.error("[useDbChat] SubmitApproval failed:", err));
        return;
      }
      submitApproval(callId, true).then(
        () => commit(resolveApproval(stateRef.current, callId)),
        (err: unknown) => console.error("[useDbChat] SubmitApproval failed:", err),
      );
    },
    [commit],
  );

  return {
    messages: state.messages,
    status: state.status,
    error: state.error,
    usage: state.usage,
    approvals: state.approvals,
    send,
    stop,
    decide,
  };
}
