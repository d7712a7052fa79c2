// One message of the conversation: the user's text with its @mentions, or the assistant's Markdown groups and
// tool rows (with their links, buttons and result previews) and, while it streams, the waiting indicator.
import {
  AlertCircleIcon,
  BookmarkIcon,
  CheckIcon,
  ChevronDownIcon,
  ChevronRightIcon,
  ClipboardCopyIcon,
  CopyIcon,
  DatabaseIcon,
  ExternalLinkIcon,
  Maximize2Icon,
  PlayIcon,
  SparklesIcon,
} from "lucide-react";
import { memo, useState, type ReactNode } from "react";
import { Code } from "@/components/code/Code";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip } from "@/components/ui/tooltip";
import { isUnfinished, STOPPED_TEXT, type ChatMessageData, type ToolPart } from "@/hooks/chatRules";
import type { Row } from "@/lib/types";
import { cn } from "@/lib/utils";
import {
  formatToolName,
  groupParts,
  PREVIEW_ROWS,
  resultTabOf,
  rowForm,
  rowsToTSV,
  splitAtWords,
  toolNameOf,
  toolResult,
  toolSql,
  waitingLabel,
  type ResultTab,
} from "./chatPanelRules";
import { CopyButton } from "./CopyButton";
import { MarkdownText } from "./MarkdownText";
import { ToolResultTable } from "./ToolResultTable";
import { useCopied } from "./useCopied";

// What the workspace lets a tool row do; an absent action hides its button.
export interface ChatActions {
  runInNewTab?: (sql: string) => void;
  openResultTab?: (result: { title: string; sql?: string | null; rows: Row[]; columns?: string[]; rowCount: number; truncated?: boolean }) => void;
  saveFromChat?: (sql: string) => void;
}

interface Props {
  message: ChatMessageData;
  // This is the message being streamed while a run is under way.
  live: boolean;
  approvalPending: boolean;
  actions: ChatActions;
}

export const ChatMessage = memo(function ChatMessage({ message, live, approvalPending, actions }: Props) {
  if (message.role === "user") return <UserMessage message={message} />;
  const groups = groupParts(message.parts);
  const waiting = live && !approvalPending ? waitingLabel(message) : null;
  // An answer that never began (its run failed at once) has nothing to show.
  if (waiting === null && !groups.some((g) => g.kind === "tool" || g.text !== "")) return null;
  return (
    <div className="flex gap-3">
      <div className="mt-0.5 flex size-6 shrink-0 items-center justify-center rounded-full bg-highlight/12 text-highlight" aria-hidden>
        <SparklesIcon className="size-3.5" />
      </div>
      <div className="flex min-w-0 flex-1 flex-col gap-2">
        {groups.map((g) =>
          g.kind === "text" ? (
            g.text === "" ? null : <TextGroup key={g.key} text={g.text} />
          ) : (
            <ToolRow key={g.key} part={!live && isUnfinished(g.part) ? { ...g.part, state: "error", errorText: STOPPED_TEXT } : g.part} actions={actions} />
          ),
        )}
        {waiting !== null && <WaitingIndicator label={waiting} />}
      </div>
    </div>
  );
});

function UserMessage({ message }: { message: ChatMessageData }) {
  const text = message.parts.map((p) => (p.type === "text" ? (p as { text: string }).text : "")).join("");
  return (
    <div className="flex justify-end">
      <div className="max-w-[85%] rounded-l-lg rounded-r-sm border-r-2 border-foreground bg-muted px-3.5 py-2 text-sm whitespace-pre-wrap break-words">
        {splitAtWords(text).map((s, i) => (s.word === null ? s.text : <MentionPill key={i} word={s.word} />))}
      </div>
    </div>
  );
}

export function MentionPill({ word, className }: { word: string; className?: string }) {
  return (
    <span className={cn("mx-px inline-flex items-center gap-0.5 rounded bg-primary/10 px-1 py-px align-baseline text-[0.9em] font-medium text-primary", className)}>
      <DatabaseIcon className="size-3" aria-hidden />
      {word}
    </span>
  );
}

function TextGroup({ text }: { text: string }) {
  return (
    <div className="group/text relative pr-7">
      <MarkdownText text={text} />
      <CopyButton text={text} label="Copy message" className="absolute top-0 right-0 group-hover/text:opacity-100" />
    </div>
  );
}

function WaitingIndicator({ label }: { label: string }) {
  return (
    <div className="flex items-center gap-2 text-[13px] text-muted-foreground" role="status">
      <span className="flex gap-1" aria-hidden>
        {[0, 150, 300].map((d) => (
          <span key={d} className="size-1.5 animate-bounce rounded-full bg-muted-foreground/70" style={{ animationDelay: `${d}ms` }} />
        ))}
      </span>
      {label}
    </div>
  );
}

const iconButton =
  "flex size-6 items-center justify-center rounded text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50";

function IconButton({ label, onClick, children, pressed }: { label: string; onClick: () => void; children: ReactNode; pressed?: boolean }) {
  return (
    <Tooltip content={label}>
      <button type="button" aria-label={label} aria-expanded={pressed} onClick={onClick} className={iconButton}>
        {children}
      </button>
    </Tooltip>
  );
}

// "Save query", when the workspace offers saving.
function SaveQueryButton({ sql, save }: { sql: string; save?: (sql: string) => void }) {
  if (!save) return null;
  return (
    <IconButton label="Save query" onClick={() => save(sql)}>
      <BookmarkIcon className="size-3.5" aria-hidden />
    </IconButton>
  );
}

// The chevron that shows or hides a row's SQL box ("Show SQL" / "Hide SQL", "Show failed SQL" / ...).
function SqlToggle({ open, onToggle, what }: { open: boolean; onToggle: () => void; what: string }) {
  return (
    <IconButton label={`${open ? "Hide" : "Show"} ${what}`} onClick={onToggle} pressed={open}>
      {open ? <ChevronDownIcon className="size-3.5" aria-hidden /> : <ChevronRightIcon className="size-3.5" aria-hidden />}
    </IconButton>
  );
}

function SqlBox({ sql, title }: { sql: string; title?: string }) {
  return (
    <div className="group/sql relative rounded-md border border-border bg-muted/40">
      {title && <div className="border-b border-border px-2.5 py-1 text-[11px] font-medium text-red-600 dark:text-red-400">{title}</div>}
      <pre className="overflow-x-auto px-2.5 py-2 font-mono text-xs whitespace-pre">
        <Code code={sql} language="sql" />
      </pre>
      <CopyButton text={sql} label="Copy SQL" className="absolute top-1 right-1 bg-background/80 group-hover/sql:opacity-100" />
    </div>
  );
}

const ToolRow = memo(function ToolRow({ part, actions }: { part: ToolPart; actions: ChatActions }) {
  const [showSql, setShowSql] = useState(false);
  const [copiedSql, copySql] = useCopied();
  const [copiedTsv, copyTsv] = useCopied();
  const name = toolNameOf(part);
  const display = formatToolName(name);
  const form = rowForm(part);
  const sql = toolSql(part);

  if (form.form === "error") {
    return (
      <div className="rounded-md border border-border border-l-[3px] border-l-red-500 bg-card" data-tool-row={name} data-state="error">
        <div className="flex items-center gap-1.5 px-2.5 py-1.5 text-[13px]">
          <AlertCircleIcon className="size-3.5 shrink-0 text-red-500" aria-hidden />
          <span className="font-medium">{display}</span>
          <span className="text-muted-foreground">—</span>
          <span className="min-w-0 flex-1 truncate text-red-600 dark:text-red-400" title={form.text}>
            {form.text}
          </span>
          {name === "run_query" && sql && (
            <SqlToggle open={showSql} onToggle={() => setShowSql((v) => !v)} what="failed SQL" />
          )}
        </div>
        {showSql && sql && (
          <div className="px-2.5 pb-2">
            <SqlBox sql={sql} title="Failed Query" />
          </div>
        )}
      </div>
    );
  }

  if (form.form === "mutation") {
    return (
      <div className="rounded-md border border-border border-l-[3px] border-l-emerald-500 bg-card" data-tool-row={name} data-state="done">
        <div className="flex items-center gap-1.5 px-2.5 py-1.5 text-[13px]">
          <CheckIcon className="size-3.5 shrink-0 text-emerald-500" aria-hidden />
          <DatabaseIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
          <span className="font-medium">{display}</span>
          <span className="text-muted-foreground">
            {form.rowCount.toLocaleString()} {form.rowCount === 1 ? "row" : "rows"} affected
          </span>
          {sql && (
            <span className="ml-auto flex items-center gap-0.5">
              <SqlToggle open={showSql} onToggle={() => setShowSql((v) => !v)} what="SQL" />
              <IconButton label="Copy SQL" onClick={() => copySql(sql)}>
                {copiedSql ? <CheckIcon className="size-3.5" aria-hidden /> : <CopyIcon className="size-3.5" aria-hidden />}
              </IconButton>
              <SaveQueryButton sql={sql} save={actions.saveFromChat} />
            </span>
          )}
        </div>
        {showSql && sql && (
          <div className="px-2.5 pb-2">
            <SqlBox sql={sql} />
          </div>
        )}
      </div>
    );
  }

  const result = toolResult(part);
  const tab: ResultTab | null = !form.running ? resultTabOf(part) : null;
  const columns = result && Array.isArray(result.columns) && name === "run_query" ? (result.columns.filter((c) => typeof c === "string") as string[]) : undefined;
  const open = tab && actions.openResultTab ? () => actions.openResultTab?.({ ...tab, columns }) : null;
  const queryDone = name === "run_query" && !form.running && tab !== null;
  const rows = queryDone ? tab.rows : [];
  const head = (
    <>
      <DatabaseIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
      <span className="font-medium">{display}</span>
      {form.summary && <span className="text-muted-foreground">{form.summary}</span>}
    </>
  );
  return (
    <div className="rounded-md border border-border border-l-[3px] border-l-blue-500 bg-card" data-tool-row={name} data-state={form.running ? "running" : "done"}>
      <div className="flex items-center gap-1.5 px-2.5 py-1.5 text-[13px]">
        {form.running ? (
          <Spinner className="size-3.5 shrink-0 text-blue-500" />
        ) : (
          <CheckIcon className="size-3.5 shrink-0 text-blue-500" aria-hidden />
        )}
        {open ? (
          <Tooltip content="Open in tab">
            <button type="button" onClick={open} className="flex items-center gap-1.5 rounded outline-none hover:underline focus-visible:ring-2 focus-visible:ring-ring/50">
              {head}
              <ExternalLinkIcon className="size-3 text-muted-foreground" aria-hidden />
            </button>
          </Tooltip>
        ) : (
          <span className="flex items-center gap-1.5">{head}</span>
        )}
        {queryDone && sql && (
          <span className="ml-auto flex items-center gap-0.5">
            <SqlToggle open={showSql} onToggle={() => setShowSql((v) => !v)} what="SQL" />
            {actions.runInNewTab && (
              <IconButton label="Re-run in new tab" onClick={() => actions.runInNewTab?.(sql)}>
                <PlayIcon className="size-3.5" aria-hidden />
              </IconButton>
            )}
            {rows.length > 0 && (
              <IconButton label="Copy data as TSV" onClick={() => copyTsv(rowsToTSV(rows))}>
                {copiedTsv ? <CheckIcon className="size-3.5" aria-hidden /> : <ClipboardCopyIcon className="size-3.5" aria-hidden />}
              </IconButton>
            )}
            <SaveQueryButton sql={sql} save={actions.saveFromChat} />
          </span>
        )}
      </div>
      {showSql && sql && queryDone && (
        <div className="px-2.5 pb-2">
          <SqlBox sql={sql} />
        </div>
      )}
      {queryDone && rows.length > 0 && (
        <div className="border-t border-border">
          <ToolResultTable rows={rows} columns={columns} label={`Preview of ${display}`} />
          {rows.length > PREVIEW_ROWS && <MoreRows hidden={rows.length - PREVIEW_ROWS} onOpen={open} />}
        </div>
      )}
    </div>
  );
});

function MoreRows({ hidden, onOpen }: { hidden: number; onOpen: (() => void) | null }) {
  const text = `+${hidden.toLocaleString()} ${hidden === 1 ? "more row" : "more rows"}`;
  if (!onOpen) return <div className="border-t border-border px-2.5 py-1 text-[12px] text-muted-foreground">{text}</div>;
  return (
    <Tooltip content="Open full table">
      <button
        type="button"
        onClick={onOpen}
        className="flex w-full items-center gap-1.5 border-t border-border px-2.5 py-1 text-left text-[12px] text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50"
      >
        <Maximize2Icon className="size-3" aria-hidden />
        {text}
      </button>
    </Tooltip>
  );
}
