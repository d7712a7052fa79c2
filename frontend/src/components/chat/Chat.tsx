// One chat tab: the conversation with the assistant (useDbChat), its messages and approval cards, the empty
// state with suggestions, and the input with table mentions, the read-only toggle and send or stop.
import { ArrowDownIcon, ArrowUpIcon, DatabaseIcon, LockIcon, LockOpenIcon, SquareIcon, TableIcon } from "lucide-react";
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState } from "react";
import { AppIcon } from "@/components/icons/AppIcon";
import { useTheme } from "@/components/ThemeProvider";
import { Tooltip } from "@/components/ui/tooltip";
import { fromPersisted } from "@/hooks/chatRules";
import { useDbChat } from "@/hooks/useDbChat";
import { requestOpenSettings } from "@/lib/settingsNav";
import type { PersistedChatMessage } from "@/lib/types";
import { cn } from "@/lib/utils";
import { ChatMessage, MentionPill, type ChatActions } from "./ChatMessage";
import { insertMention, mentionedTables, mentionSpans, mentionSuggestions, moveSelection, splitAtWords, starterSuggestions } from "./chatPanelRules";
import { QueryApproval } from "./QueryApproval";

export interface ChatRef {
  focusInput: () => void;
  setInput: (text: string) => void;
}

interface ChatProps extends ChatActions {
  connectionId: number;
  tabId: string;
  initialMessages: PersistedChatMessage[];
  tables: string[];
  onSessionLabel?: (tabId: string, label: string) => void;
}

const INPUT_MIN = 52;
const INPUT_MAX = 120;
const NEAR_END = 200;
const SHOW_SCROLL_BUTTON = 120;
const FOLLOW_AT_ONCE = 80;
// A long conversation opens with its latest messages drawn; earlier ones are drawn as the user scrolls up.
const WINDOW_STEP = 30;

// The backend's error when no model is configured names the place to configure one.
export function isNoModelError(text: string): boolean {
  return text.includes("Model section of Settings");
}

export const Chat = forwardRef<ChatRef, ChatProps>(function Chat(
  { connectionId, tabId, initialMessages, tables, onSessionLabel, runInNewTab, openResultTab, saveFromChat },
  ref,
) {
  const initial = useMemo(() => initialMessages.map(fromPersisted), [initialMessages]);
  const [readOnly, setReadOnly] = useState(false);
  const chat = useDbChat({ connectionId, tabId, initialMessages: initial, readOnly, onLabel: onSessionLabel });
  const { messages, status, error, approvals, send, stop, decide } = chat;
  const running = status !== "idle";

  const [input, setInputText] = useState("");
  const [suggestions, setSuggestions] = useState<string[]>([]);
  const [selected, setSelected] = useState<number | null>(null);
  const textarea = useRef<HTMLTextAreaElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const [showScrollButton, setShowScrollButton] = useState(false);
  const forceScroll = useRef(false);
  const approvalCount = useRef(approvals.length);

  const actions = useMemo<ChatActions>(() => ({ runInNewTab, openResultTab, saveFromChat }), [runInNewTab, openResultTab, saveFromChat]);
  const mentions = useMemo(() => mentionedTables(input, tables), [input, tables]);

  const focusInput = useCallback(() => textarea.current?.focus(), []);
  const setInput = useCallback((text: string) => {
    setInputText(text);
    setSuggestions([]);
    setSelected(null);
    requestAnimationFrame(() => {
      const el = textarea.current;
      if (!el) return;
      el.focus();
      el.setSelectionRange(text.length, text.length);
    });
  }, []);
  useImperativeHandle(ref, () => ({ focusInput, setInput }), [focusInput, setInput]);

  // ---- scrolling

  const distanceFromEnd = () => {
    const el = scroller.current;
    return el ? el.scrollHeight - el.scrollTop - el.clientHeight : 0;
  };
  const scrollToEnd = useCallback((smooth: boolean) => {
    const el = scroller.current;
    if (!el) return;
    if (el.scrollHeight - el.scrollTop - el.clientHeight > 1) el.scrollTo({ top: el.scrollHeight, behavior: smooth ? "smooth" : "auto" });
  }, []);

  // Whether the view was near the end before the latest change added content (what grew since the last look
  // does not count, so a view that follows the end keeps following however fast the answer grows), and how
  // to get there: the few pixels one frame of a streaming answer adds are followed at once, since a smooth
  // scroll started again on every frame falls further and further behind a fast answer.
  const seenHeight = useRef(0);
  const nearEndBeforeChange = () => {
    const el = scroller.current;
    if (!el) return { near: false, smooth: true };
    const grown = Math.max(0, el.scrollHeight - seenHeight.current);
    seenHeight.current = el.scrollHeight;
    return { near: distanceFromEnd() - grown < NEAR_END, smooth: grown > FOLLOW_AT_ONCE };
  };

  useLayoutEffect(() => {
    scrollToEnd(false);
    textarea.current?.focus();
  }, [scrollToEnd]);

  useEffect(() => {
    const arrived = approvals.length > approvalCount.current;
    if (approvals.length < approvalCount.current) forceScroll.current = true;
    approvalCount.current = approvals.length;
    if (arrived) {
      scrollToEnd(true);
      return;
    }
    const { near } = nearEndBeforeChange();
    if (forceScroll.current || (approvals.length === 0 && near)) scrollToEnd(true);
  }, [approvals.length, scrollToEnd]);

  useEffect(() => {
    const { near, smooth } = nearEndBeforeChange();
    if (forceScroll.current) {
      forceScroll.current = false;
      scrollToEnd(true);
    } else if (approvals.length === 0 && near) {
      scrollToEnd(smooth);
    }
    // Only a change of the messages scrolls here; approvals have their own rule above.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [messages, scrollToEnd]);

  const onScroll = () => {
    const el = scroller.current;
    if (el) seenHeight.current = el.scrollHeight;
    setShowScrollButton(distanceFromEnd() > SHOW_SCROLL_BUTTON);
  };

  // ---- input

  const refreshSuggestions = (text: string, caret: number) => {
    const list = mentionSuggestions(text.slice(0, caret), tables);
    setSuggestions(list);
    setSelected(null);
  };

  const choose = (name: string) => {
    const el = textarea.current;
    const caret = el?.selectionStart ?? input.length;
    const next = insertMention(input, caret, name);
    setInputText(next.text);
    setSuggestions([]);
    setSelected(null);
    requestAnimationFrame(() => {
      el?.focus();
      el?.setSelectionRange(next.caret, next.caret);
    });
  };

  const submit = () => {
    if (running || input.trim() === "") return;
    send(input, mentions);
    setInputText("");
    setSuggestions([]);
    setSelected(null);
  };

  const onKeyDown = (e: React.KeyboardEvent<HTMLTextAreaElement>) => {
    if (suggestions.length > 0) {
      if (e.key === "ArrowDown" || e.key === "ArrowUp") {
        e.preventDefault();
        setSelected((s) => moveSelection(s, suggestions.length, e.key === "ArrowDown" ? 1 : -1));
        return;
      }
      if (e.key === "Enter" && !e.shiftKey && selected !== null) {
        e.preventDefault();
        choose(suggestions[selected]!);
        return;
      }
      if (e.key === "Tab") {
        e.preventDefault();
        choose(suggestions[selected ?? 0]!);
        return;
      }
      if (e.key === "Escape") {
        e.preventDefault();
        setSuggestions([]);
        setSelected(null);
        return;
      }
    }
    if (e.key === "Enter" && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      submit();
    }
  };

  // The text area grows with its content between its two heights.
  useLayoutEffect(() => {
    const el = textarea.current;
    if (!el) return;
    el.style.height = "auto";
    el.style.height = `${Math.min(INPUT_MAX, Math.max(INPUT_MIN, el.scrollHeight))}px`;
  }, [input]);

  const backdrop = useRef<HTMLDivElement>(null);
  const syncBackdrop = () => {
    if (backdrop.current && textarea.current) backdrop.current.scrollTop = textarea.current.scrollTop;
  };

  // ---- the drawn window of a long conversation

  const [windowStart, setWindowStart] = useState(() => Math.max(0, initial.length - WINDOW_STEP));
  const topSentinel = useRef<HTMLDivElement>(null);
  const heightBefore = useRef<number | null>(null);
  const showEarlier = useCallback(() => {
    const el = scroller.current;
    if (el) heightBefore.current = el.scrollHeight - el.scrollTop;
    setWindowStart((s) => Math.max(0, s - WINDOW_STEP));
  }, []);
  // The view stays on what the user was reading when earlier messages are drawn above it.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (el && heightBefore.current !== null) el.scrollTop = el.scrollHeight - heightBefore.current;
    heightBefore.current = null;
  }, [windowStart]);
  useEffect(() => {
    const target = topSentinel.current;
    const root = scroller.current;
    if (!target || !root || windowStart === 0 || typeof IntersectionObserver !== "function") return;
    const observer = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && showEarlier(), { root, rootMargin: "400px 0px 0px 0px" });
    observer.observe(target);
    return () => observer.disconnect();
  }, [windowStart, showEarlier]);

  const last = messages[messages.length - 1];
  const listboxId = `${tabId}-mentions`;
  const drawn = windowStart > 0 ? messages.slice(windowStart) : messages;

  return (
    <div className="relative flex h-full flex-col">
      <div ref={scroller} onScroll={onScroll} className="min-h-0 flex-1 overflow-y-auto" role="log" aria-label="Conversation">
        {messages.length === 0 ? (
          <EmptyState tables={tables} onTable={(t) => setInput(`@${t} `)} onSuggestion={setInput} />
        ) : (
          <div className="mx-auto flex max-w-3xl flex-col gap-6 px-5 py-5">
            {windowStart > 0 && (
              <div ref={topSentinel} className="flex justify-center">
                <button type="button" onClick={showEarlier} className="rounded-md px-2 py-1 text-[12px] text-muted-foreground hover:bg-accent hover:text-foreground">
                  Show earlier messages
                </button>
              </div>
            )}
            {drawn.map((m, i) => (
              <div key={m.id} className={i < drawn.length - 2 ? "[contain-intrinsic-size:auto_160px] [content-visibility:auto]" : undefined}>
                <ChatMessage message={m} live={running && m === last && m.role === "assistant"} approvalPending={approvals.length > 0} actions={actions} />
              </div>
            ))}
            {approvals.map((a) => (
              <QueryApproval key={a.callId} approval={a} onDecide={decide} />
            ))}
            {error !== null && <ErrorBox text={error} />}
          </div>
        )}
      </div>
      {showScrollButton && messages.length > 0 && (
        <button
          type="button"
          aria-label="Scroll to bottom"
          title="Scroll to bottom"
          onClick={() => scrollToEnd(true)}
          className="absolute bottom-[150px] left-1/2 z-10 flex size-8 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-card text-muted-foreground shadow-md hover:text-foreground"
        >
          <ArrowDownIcon className="size-4" aria-hidden />
        </button>
      )}

      <div className="shrink-0 px-4 pt-2 pb-4">
        <div className="relative mx-auto max-w-3xl rounded-xl border border-border bg-card shadow-sm focus-within:border-ring/60">
          {suggestions.length > 0 && (
            <ul
              id={listboxId}
              role="listbox"
              aria-label="Tables"
              className="absolute right-0 bottom-full left-0 z-20 mb-1 max-h-64 overflow-y-auto rounded-lg border border-border bg-popover p-1 shadow-lg"
            >
              {suggestions.map((s, i) => (
                <li
                  key={s}
                  id={`${listboxId}-${i}`}
                  role="option"
                  aria-selected={selected === i}
                  onMouseDown={(e) => {
                    e.preventDefault();
                    choose(s);
                  }}
                  className={cn("flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-[13px]", selected === i ? "bg-accent" : "hover:bg-accent/60")}
                >
                  <TableIcon className="size-3.5 text-muted-foreground" aria-hidden />
                  <span className="font-mono">{s}</span>
                </li>
              ))}
            </ul>
          )}
          {mentions.length > 0 && (
            <div className="flex flex-wrap gap-1 px-3 pt-2.5" aria-label="Referenced tables">
              {mentions.map((t, i) => (
                <span key={`${t}-${i}`} className="inline-flex items-center gap-1 rounded-md bg-muted px-1.5 py-0.5 font-mono text-[11.5px]">
                  <TableIcon className="size-3 text-muted-foreground" aria-hidden />
                  {t}
                </span>
              ))}
            </div>
          )}
          <div className="relative">
            <div
              ref={backdrop}
              aria-hidden
              className="pointer-events-none absolute inset-0 overflow-hidden px-3.5 py-3 text-sm leading-6 break-words whitespace-pre-wrap text-transparent"
            >
              {mentionSpans(input, tables).map((s, i) =>
                s.mention ? (
                  <mark key={i} className="rounded-[3px] bg-highlight/13 text-transparent">
                    {s.text}
                  </mark>
                ) : (
                  <span key={i}>{s.text}</span>
                ),
              )}
              {"\u200b"}
            </div>
            <textarea
              ref={textarea}
              value={input}
              rows={1}
              aria-label="Message"
              aria-autocomplete="list"
              aria-controls={suggestions.length > 0 ? listboxId : undefined}
              aria-expanded={suggestions.length > 0}
              aria-activedescendant={suggestions.length > 0 && selected !== null ? `${listboxId}-${selected}` : undefined}
              placeholder="Ask about your database… use @ to reference tables"
              onChange={(e) => {
                setInputText(e.target.value);
                refreshSuggestions(e.target.value, e.target.selectionStart ?? e.target.value.length);
              }}
              onSelect={(e) => {
                const el = e.currentTarget;
                if (el.selectionStart === el.selectionEnd) {
                  const list = mentionSuggestions(el.value.slice(0, el.selectionStart), tables);
                  if (list.join("\n") !== suggestions.join("\n")) refreshSuggestions(el.value, el.selectionStart);
                }
              }}
              onKeyDown={onKeyDown}
              onScroll={syncBackdrop}
              onPaste={(e) => e.stopPropagation()}
              style={{ minHeight: INPUT_MIN, maxHeight: INPUT_MAX }}
              className="relative block w-full resize-none bg-transparent px-3.5 py-3 text-sm leading-6 break-words whitespace-pre-wrap outline-none placeholder:text-muted-foreground"
            />
          </div>
          <div className="flex items-center gap-2 px-2.5 pb-2.5">
            <button
              type="button"
              onClick={() => setReadOnly((v) => !v)}
              aria-pressed={readOnly}
              aria-label={readOnly ? "Read-only" : "Can edit"}
              className={cn(
                "flex h-6 items-center gap-1 rounded-full border px-2 text-[11.5px] font-medium outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
                readOnly
                  ? "border-amber-500/30 bg-amber-500/10 text-amber-700 dark:text-amber-400"
                  : "border-emerald-500/30 bg-emerald-500/10 text-emerald-700 dark:text-emerald-400",
              )}
            >
              {readOnly ? <LockIcon className="size-3" aria-hidden /> : <LockOpenIcon className="size-3" aria-hidden />}
              {readOnly ? "Read-only" : "Can edit"}
            </button>
            <div className="ml-auto">
              {running ? (
                <Tooltip content="Stop generation" side="top">
                  <button
                    type="button"
                    aria-label="Stop generation"
                    onClick={stop}
                    className="flex size-8 items-center justify-center rounded-lg bg-primary text-primary-foreground outline-none hover:opacity-90 focus-visible:ring-2 focus-visible:ring-ring/50"
                  >
                    <SquareIcon className="size-3.5 fill-current" aria-hidden />
                  </button>
                </Tooltip>
              ) : (
                <Tooltip content="Send (Enter · Shift+Enter for new line · @ to reference tables)" side="top">
                  <button
                    type="button"
                    aria-label="Send"
                    onClick={submit}
                    disabled={input.trim() === ""}
                    className="flex size-8 items-center justify-center rounded-lg bg-primary text-primary-foreground outline-none hover:opacity-90 focus-visible:ring-2 focus-visible:ring-ring/50 disabled:opacity-40"
                  >
                    <ArrowUpIcon className="size-4" aria-hidden />
                  </button>
                </Tooltip>
              )}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
});

function ErrorBox({ text }: { text: string }) {
  return (
    <div role="alert" className="ml-9 rounded-lg border border-red-500/30 bg-red-500/8 px-3.5 py-2.5 text-[13px]">
      <div className="font-medium text-red-700 dark:text-red-400">Error</div>
      <div className="mt-0.5 break-words whitespace-pre-wrap text-red-700/90 dark:text-red-300">{text || "An error occurred"}</div>
      {isNoModelError(text) && (
        <button
          type="button"
          onClick={() => requestOpenSettings("model")}
          className="mt-2 rounded-md border border-red-500/30 bg-background px-2.5 py-1 text-[12.5px] font-medium text-foreground outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          Open Model settings
        </button>
      )}
    </div>
  );
}

function EmptyState({ tables, onTable, onSuggestion }: { tables: string[]; onTable: (t: string) => void; onSuggestion: (text: string) => void }) {
  const { resolvedTheme } = useTheme();
  const chips = tables.slice(0, 6);
  const more = tables.length - chips.length;
  return (
    <div className="mx-auto flex h-full max-w-xl flex-col items-center justify-center px-6 py-10">
      <AppIcon variant={resolvedTheme === "dark" ? "light" : "dark"} size={40} />
      <h2 className="mt-4 text-lg font-semibold">Ask anything about your data</h2>
      {tables.length > 0 && (
        <div className="mt-6 w-full">
          <p className="mb-2 text-[12px] text-muted-foreground">
            <span className="font-medium text-foreground">Tables</span> · click to reference with @
          </p>
          <div className="flex flex-wrap gap-1.5">
            {chips.map((t) => (
              <button
                key={t}
                type="button"
                aria-label={`Reference ${t}`}
                onClick={() => onTable(t)}
                className="inline-flex items-center gap-1 rounded-md border border-border bg-card px-2 py-1 font-mono text-[12px] outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/50"
              >
                <TableIcon className="size-3 text-muted-foreground" aria-hidden />
                {t}
              </button>
            ))}
            {more > 0 && <span className="px-1.5 py-1 text-[12px] text-muted-foreground">+{more}</span>}
          </div>
        </div>
      )}
      <div className="mt-6 w-full">
        {tables.length > 0 && <p className="mb-2 text-[12px] font-medium">Suggestions</p>}
        <div className="flex flex-col gap-1.5">
          {starterSuggestions(tables).map((s) => (
            <button
              key={s}
              type="button"
              onClick={() => onSuggestion(s)}
              className="flex items-center gap-2 rounded-lg border border-border bg-card px-3 py-2 text-left text-[13px] outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/50"
            >
              <DatabaseIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
              <span>{splitAtWords(s).map((p, i) => (p.word === null ? p.text : <MentionPill key={i} word={p.word} className="text-[12px]" />))}</span>
            </button>
          ))}
        </div>
      </div>
    </div>
  );
}
