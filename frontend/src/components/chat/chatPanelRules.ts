// The chat panel's rules, without rendering: table mentions and their suggestions, the starter suggestions,
// tool names, the waiting label, what a tool row shows, the copied TSV, and how Markdown is cut into blocks
// and which links it may hold.
import { compareNumbers as compareNumbersExact, isExactNumber, numberText } from "@/lib/json";
import type { CellValue, Row } from "@/lib/types";
import { valueText } from "@/components/table/tableRules";
import { isTextPart, isToolPart, isUnfinished, type ChatMessageData, type MessagePart, type ToolPart } from "@/hooks/chatRules";

// ---- mentions

const MENTION = /@(\w+)/g;

// The mentioned tables: the words after "@" that equal a known table name exactly, in order, repeats kept.
export function mentionedTables(text: string, tables: readonly string[]): string[] {
  const known = new Set(tables);
  const out: string[] = [];
  for (const m of text.matchAll(MENTION)) if (known.has(m[1]!)) out.push(m[1]!);
  return out;
}

// The text cut into plain runs and mentions of known tables (for the input's highlight).
export function mentionSpans(text: string, tables: readonly string[]): { text: string; mention: boolean }[] {
  const known = new Set(tables);
  const out: { text: string; mention: boolean }[] = [];
  let at = 0;
  for (const m of text.matchAll(MENTION)) {
    if (!known.has(m[1]!)) continue;
    if (m.index > at) out.push({ text: text.slice(at, m.index), mention: false });
    out.push({ text: m[0], mention: true });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), mention: false });
  return out;
}

// Every "@word" of a text, whether or not such a table exists (sent messages draw them all as pills).
export function splitAtWords(text: string): { text: string; word: string | null }[] {
  const out: { text: string; word: string | null }[] = [];
  let at = 0;
  for (const m of text.matchAll(MENTION)) {
    if (m.index > at) out.push({ text: text.slice(at, m.index), word: null });
    out.push({ text: m[0], word: m[1]! });
    at = m.index + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), word: null });
  return out;
}

// Whether the query's characters appear in the name in the same order, ignoring case.
export function fuzzyMatch(name: string, query: string): boolean {
  const hay = name.toLowerCase();
  let at = 0;
  for (const ch of query.toLowerCase()) {
    at = hay.indexOf(ch, at);
    if (at < 0) return false;
    at += 1;
  }
  return true;
}

export const MAX_SUGGESTIONS = 8;

// The partial mention before the caret: the characters after "@", or null when the text before the caret does
// not end with "@" and word characters.
export function mentionQuery(beforeCaret: string): string | null {
  const m = /@(\w*)$/.exec(beforeCaret);
  return m ? m[1]!.toLowerCase() : null;
}

export function mentionSuggestions(beforeCaret: string, tables: readonly string[]): string[] {
  const query = mentionQuery(beforeCaret);
  if (query === null || tables.length === 0) return [];
  return tables.filter((t) => fuzzyMatch(t, query)).slice(0, MAX_SUGGESTIONS);
}

// The input after choosing a suggestion: the "@" and partial word before the caret become "@name ".
export function insertMention(text: string, caret: number, name: string): { text: string; caret: number } {
  const before = text.slice(0, caret).replace(/@\w*$/, "");
  const inserted = `${before}@${name} `;
  return { text: inserted + text.slice(caret), caret: inserted.length };
}

// The selection after Arrow Down (+1) or Arrow Up (-1); null is no selection.
export function moveSelection(selected: number | null, count: number, step: 1 | -1): number | null {
  if (count === 0) return null;
  if (selected === null) return step === 1 ? 0 : 0;
  return Math.min(count - 1, Math.max(0, selected + step));
}

// The empty state's four suggestions.
export function starterSuggestions(tables: readonly string[]): string[] {
  if (tables.length === 0) return ["List all tables in this database", "Show me the full schema", "What indexes exist?", "Show any foreign key relationships"];
  const [t0, t1, t2] = tables;
  return [
    `Describe @${t0}`,
    `Show 10 rows from @${t1 ?? t0}`,
    t1 !== undefined ? `How are @${t0} and @${t1} related?` : "List all tables",
    t2 !== undefined ? `How many records in @${t2}?` : `What indexes are on @${t0}?`,
  ];
}

// ---- tool rows

// The tool's name: the type without "tool-", else the part's tool name, else "unknown".
export function toolNameOf(part: ToolPart): string {
  if (part.type.startsWith("tool-")) return part.type.slice("tool-".length);
  return part.toolName || "unknown";
}

// "run_query" -> "Run Query".
export function formatToolName(name: string): string {
  return name
    .split("_")
    .map((w) => (w ? w[0]!.toUpperCase() + w.slice(1) : w))
    .join(" ");
}

export type ResultKind = "query" | "schema" | "tables" | "mutation" | "other";

export function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === "object" && v !== null && !Array.isArray(v) && !isExactNumber(v);
}

// The tool's result object, when it has one.
export function toolResult(part: ToolPart): Record<string, unknown> | null {
  return part.state === "output-available" && isObject(part.output) ? part.output : null;
}

export function resultKind(result: Record<string, unknown>): ResultKind {
  if (Array.isArray(result.rows)) return "query";
  if (Array.isArray(result.columns)) return "schema";
  if (Array.isArray(result.tables)) return "tables";
  if ("rowCount" in result && !("rows" in result) && !("tables" in result)) return "mutation";
  return "other";
}

// The statement of a run_query or run_mutation call.
export function toolSql(part: ToolPart): string | null {
  return isObject(part.input) && typeof part.input.sql === "string" && part.input.sql !== "" ? part.input.sql : null;
}

const plural = (n: number, one: string, many: string) => `${n.toLocaleString()} ${n === 1 ? one : many}`;

export function asCount(v: unknown): number {
  if (typeof v === "number") return v;
  if (isExactNumber(v)) return Number(numberText(v));
  return 0;
}

export type RowForm =
  | { form: "error"; text: string }
  | { form: "mutation"; rowCount: number }
  | { form: "read"; running: boolean; summary: string | null };

// Which of the three forms a tool row takes, with its texts.
export function rowForm(part: ToolPart): RowForm {
  const result = toolResult(part);
  if (part.state === "error") return { form: "error", text: part.errorText || "error" };
  if (result && result.success === false && typeof result.error === "string" && result.error !== "") return { form: "error", text: result.error };
  if (result && resultKind(result) === "mutation") return { form: "mutation", rowCount: asCount(result.rowCount) };
  return { form: "read", running: isUnfinished(part), summary: result ? summaryOf(result) : null };
}

function summaryOf(result: Record<string, unknown>): string | null {
  switch (resultKind(result)) {
    case "query": {
      const n = "rowCount" in result ? asCount(result.rowCount) : (result.rows as unknown[]).length;
      return plural(n, "row", "rows") + (result.truncated === true ? ", truncated" : "");
    }
    case "schema":
      return `${typeof result.tableName === "string" ? result.tableName : ""} · ${plural((result.columns as unknown[]).length, "col", "cols")}`;
    case "tables":
      return plural((result.tables as unknown[]).length, "table", "tables");
    default:
      return null;
  }
}

export interface ResultTab {
  title: string;
  sql: string | null;
  rows: Row[];
  rowCount: number;
  truncated: boolean;
}

const rowsOf = (v: unknown): Row[] => (Array.isArray(v) ? v.filter(isObject) as Row[] : []);

// The result tab a completed read row opens, or null when it has nothing to open.
export function resultTabOf(part: ToolPart): ResultTab | null {
  const result = toolResult(part);
  const name = toolNameOf(part);
  if (!result || rowForm(part).form !== "read") return null;
  if (name === "run_query" && resultKind(result) === "query") {
    const rows = rowsOf(result.rows);
    return { title: formatToolName(name), sql: toolSql(part), rows, rowCount: "rowCount" in result ? asCount(result.rowCount) : rows.length, truncated: result.truncated === true };
  }
  if (name === "get_schema" && resultKind(result) === "schema") {
    const columns = (result.columns as unknown[]).filter(isObject);
    return {
      title: `Schema: ${typeof result.tableName === "string" ? result.tableName : ""}`,
      sql: null,
      rows: columns.map((c) => ({
        column: typeof c.name === "string" ? c.name : "",
        type: typeof c.type === "string" ? c.type : "",
        nullable: c.nullable === true ? "YES" : "NO",
        default: c.defaultValue === null || c.defaultValue === undefined ? "-" : valueText(c.defaultValue as CellValue),
        primary: c.isPrimaryKey === true ? "PK" : "-",
      })),
      rowCount: columns.length,
      truncated: false,
    };
  }
  if (name === "list_tables" && resultKind(result) === "tables") {
    const tables = (result.tables as unknown[]).filter((t): t is string => typeof t === "string");
    return { title: "Tables", sql: null, rows: tables.map((t) => ({ table_name: t })), rowCount: tables.length, truncated: false };
  }
  return null;
}

// "Copy data as TSV": the first row's keys, then each row's values of those keys (null or missing as nothing).
export function rowsToTSV(rows: readonly Row[]): string {
  if (rows.length === 0) return "";
  const keys = Object.keys(rows[0]!);
  const line = (row: Row) => keys.map((k) => (row[k] === null || row[k] === undefined ? "" : valueText(row[k]))).join("\t");
  return [keys.join("\t"), ...rows.map(line)].join("\n");
}

// ---- message groups and the waiting indicator

export type Group = { kind: "text"; text: string; key: string } | { kind: "tool"; part: ToolPart; key: string };

// Consecutive text parts form one group; every tool part is a group of its own.
export function groupParts(parts: readonly MessagePart[]): Group[] {
  const groups: Group[] = [];
  parts.forEach((p, i) => {
    if (isTextPart(p)) {
      const last = groups[groups.length - 1];
      if (last && last.kind === "text") last.text += p.text;
      else groups.push({ kind: "text", text: p.text, key: `t${i}` });
    } else if (isToolPart(p)) {
      groups.push({ kind: "tool", part: p, key: p.toolCallId || `p${i}` });
    }
  });
  return groups;
}

// The waiting indicator's label on the message being streamed, or null when it waits for nothing.
export function waitingLabel(message: ChatMessageData): string | null {
  const groups = groupParts(message.parts).filter((g) => g.kind === "tool" || g.text !== "");
  const last = groups[groups.length - 1];
  if (!last) return "Thinking…";
  if (last.kind !== "tool" || last.part.state !== "output-available") return null;
  switch (toolNameOf(last.part)) {
    case "run_query":
      return "Analyzing results…";
    case "run_mutation":
      return "Reviewing changes…";
    case "get_schema":
      return "Reviewing schema…";
    case "list_tables":
      return "Reviewing tables…";
    default:
      return "Thinking…";
  }
}

// ---- Markdown

// Links the model may write: web pages and mail addresses. Anything else (javascript:, data:, file:, a
// relative path) is not a link.
export function safeHref(url: string): string | null {
  try {
    const parsed = new URL(url);
    return ["http:", "https:", "mailto:"].includes(parsed.protocol) ? url : null;
  } catch {
    return null;
  }
}

// Markdown cut into blocks at blank lines, so that while an answer streams only its last block is parsed
// again. A cut never changes what is drawn: no cut inside fenced code or inside an HTML block that runs
// across blank lines (a comment, <pre>, <script>, <style>, <textarea>...), and a list or an indented code
// block whose parts are separated by blank lines stays whole. A text holding link or footnote definitions is
// one block, since those reach across the whole text. Joining the blocks with line breaks gives the text back.
export function markdownBlocks(text: string): string[] {
  if (/^ {0,3}\[[^\]]+\]:/m.test(text)) return [text];
  const lines = text.split("\n");
  const blocks: string[] = [];
  let current: string[] = [];
  // What keeps the block open across blank lines: the fence's marker, or the end of an HTML block.
  let fence: string | null = null;
  let htmlEnd: RegExp | null = null;
  for (const line of lines) {
    if (fence !== null) {
      const close = FENCE.exec(line);
      if (close && close[1]![0] === fence[0] && close[1]!.length >= fence.length && close[2]!.trim() === "") fence = null;
    } else if (htmlEnd !== null) {
      if (htmlEnd.test(line)) htmlEnd = null;
    } else {
      const open = FENCE.exec(line);
      if (open && !(open[1]![0] === "`" && open[2]!.includes("`"))) fence = open[1]!;
      else {
        const html = HTML_SPANS.find(([start]) => start.test(line));
        if (html && !html[1].test(line.replace(html[0], ""))) htmlEnd = html[1];
      }
      // A blank line ends the block.
      if (fence === null && htmlEnd === null && line.trim() === "" && current.some((l) => l.trim() !== "")) {
        current.push(line);
        blocks.push(current.join("\n"));
        current = [];
        continue;
      }
    }
    current.push(line);
  }
  if (current.length > 0) blocks.push(current.join("\n"));
  return mergeContinuations(blocks);
}

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
// HTML blocks that go on across blank lines, with what ends each.
const HTML_SPANS: [RegExp, RegExp][] = [
  [/^ {0,3}<(?:script|pre|style|textarea)(?=[\s>]|$)/i, /<\/(?:script|pre|style|textarea)>/i],
  [/^ {0,3}<!--/, /-->/],
  [/^ {0,3}<\?/, /\?>/],
  [/^ {0,3}<!\[CDATA\[/, /\]\]>/],
  [/^ {0,3}<![A-Za-z]/, />/],
];
const LIST_ITEM = /^( {0,3})([-*+]|\d{1,9}[.)])\s/;
const INDENTED = /^( {2,}|\t)\S/;
const CODE_LINE = /^( {4,}|\t)\S/;

// A block that continues the one before it joins it: another item or an indented line after a list (a list
// whose items are separated by blank lines stays one list, and keeps its numbers), or more indented code after
// indented code.
function mergeContinuations(blocks: string[]): string[] {
  const out: string[] = [];
  for (const block of blocks) {
    const prev = out[out.length - 1];
    const first = block.split("\n").find((l) => l.trim() !== "") ?? "";
    const prevLines = prev?.split("\n").filter((l) => l.trim() !== "") ?? [];
    const continuesList = (LIST_ITEM.test(first) || INDENTED.test(first)) && prevLines.some((l) => LIST_ITEM.test(l));
    const continuesCode = CODE_LINE.test(first) && CODE_LINE.test(prevLines[prevLines.length - 1] ?? "");
    if (prev !== undefined && (continuesList || continuesCode)) out[out.length - 1] = `${prev}\n${block}`;
    else out.push(block);
  }
  return out;
}

// ---- the result preview

export const PREVIEW_ROWS = 5;
export const PREVIEW_TEXT_CHARS = 40;

function compareCells(a: CellValue | undefined, b: CellValue | undefined): number {
  const numeric = (v: unknown): v is number | ExactNumberLike => typeof v === "number" || isExactNumber(v);
  if (numeric(a) && numeric(b)) return compareNumbersExact(a, b);
  if (typeof a === "boolean" && typeof b === "boolean") return Number(a) - Number(b);
  return valueText(a).localeCompare(valueText(b), undefined, { numeric: true });
}

type ExactNumberLike = Parameters<typeof numberText>[0];

// The rows sorted by one column; null and missing values last in both directions. The sort is stable.
export function sortRows(rows: readonly Row[], column: string, dir: "asc" | "desc"): Row[] {
  const isNull = (v: unknown) => v === null || v === undefined;
  return rows
    .map((row, i) => ({ row, i }))
    .sort((x, y) => {
      const a = x.row[column];
      const b = y.row[column];
      if (isNull(a) || isNull(b)) return isNull(a) === isNull(b) ? x.i - y.i : isNull(a) ? 1 : -1;
      const c = compareCells(a, b);
      return (dir === "asc" ? c : -c) || x.i - y.i;
    })
    .map((e) => e.row);
}

// A long text's preview in the chat: the first 40 characters and "…"; null when it shows whole.
export function previewText(text: string): string | null {
  const chars = Array.from(text);
  return chars.length > PREVIEW_TEXT_CHARS ? `${chars.slice(0, PREVIEW_TEXT_CHARS).join("")}…` : null;
}
