// The table viewer's rules as plain functions: paging, sorting, the page-local filter, the TSV copy and the
// cell forms.
import { isExactNumber, numberText, type ExactNumber } from "@/lib/json";
import type { CellValue, Row } from "@/lib/types";

export const PAGE_SIZES = [25, 50, 100] as const;
export type PageSize = (typeof PAGE_SIZES)[number];
export const DEFAULT_PAGE_SIZE: PageSize = 50;

export type SortDir = "asc" | "desc";
export interface Sort {
  column: string;
  dir: SortDir;
}

// A header click: the same column moves none -> asc -> desc -> none; another column starts at asc.
export function nextSort(current: Sort | null, column: string): Sort | null {
  if (!current || current.column !== column) return { column, dir: "asc" };
  return current.dir === "asc" ? { column, dir: "desc" } : null;
}

export function totalPages(totalRows: number, pageSize: number): number {
  return Math.max(1, Math.ceil(totalRows / pageSize));
}

// The page numbers (1-based) shown as buttons for page `current` (1-based) of `total`.
export function pageButtons(current: number, total: number): number[] {
  if (total <= 7) return Array.from({ length: total }, (_, i) => i + 1);
  const start = Math.max(2, Math.min(current - 2, total - 5));
  return [1, ...Array.from({ length: 5 }, (_, i) => start + i), total];
}

// A value's text form, for the filter and the copy; exact numbers keep the digits the backend wrote.
export function valueText(value: CellValue | undefined): string {
  if (value === null || value === undefined) return "";
  if (isExactNumber(value)) return value.value;
  if (typeof value === "object") return JSON.stringify(value, (_k, v: unknown) => (isExactNumber(v) ? v.value : v));
  return String(value);
}

// The rows the filter lets through: all of them for an empty or blank filter, else those where some non-null
// value's text contains the filter text, ignoring case.
export function filterRows(rows: readonly Row[], columns: readonly string[], filter: string): Row[] {
  if (filter.trim() === "") return [...rows];
  const needle = filter.toLowerCase();
  return rows.filter((row) =>
    columns.some((c) => {
      const v = row[c];
      return v !== null && v !== undefined && valueText(v).toLowerCase().includes(needle);
    }),
  );
}

// The loaded page as tab-separated text: the column names, then one line per row; null or missing is NULL.
export function toTSV(rows: readonly Row[], columns: readonly string[]): string {
  const lines = [columns.join("\t")];
  for (const row of rows) {
    lines.push(columns.map((c) => (row[c] === null || row[c] === undefined ? "NULL" : valueText(row[c]))).join("\t"));
  }
  return lines.join("\n");
}

// A declared type without its parenthesised part: "varchar(255)" -> "varchar", "numeric(10,2)[]" -> "numeric[]".
export function bareType(declared: string): string {
  const open = declared.indexOf("(");
  const close = declared.lastIndexOf(")");
  if (open < 0 || close < open) return declared;
  return declared.slice(0, open) + declared.slice(close + 1);
}

// A date-time text as its date and its time (the next 8 characters after the first "T", or else the first
// space); without either separator the whole text is the date and there is no time.
export function splitDatetime(text: string): { date: string; time: string | null } {
  let at = text.indexOf("T");
  if (at < 0) at = text.indexOf(" ");
  if (at < 0) return { date: text, time: null };
  return { date: text.slice(0, at), time: text.slice(at + 1, at + 9) };
}

export function isTrueValue(value: CellValue): boolean {
  return value === true || value === "true" || value === 1 || (isExactNumber(value) && value.value === "1");
}

export const TEXT_PREVIEW_CHARS = 36;

// A long text's preview: the first `max` characters (36 unless told) and "…"; null when the text is short
// enough to show whole.
export function textPreview(text: string, max: number = TEXT_PREVIEW_CHARS): string | null {
  const chars = Array.from(text);
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : null;
}

// Number formats are costly to make (a call of toLocaleString with options makes a new one each time, which
// took most of a page's drawing time): one per locale, made on first use.
const formats = new Map<string, { format: Intl.NumberFormat; separator: string; decimal: string }>();

function numberFormat(locale?: string) {
  const key = locale ?? "";
  let entry = formats.get(key);
  if (!entry) {
    const format = new Intl.NumberFormat(locale, { maximumFractionDigits: 20 });
    const parts = format.formatToParts(1234.5);
    entry = {
      format,
      separator: parts.find((p) => p.type === "group")?.value ?? ",",
      decimal: parts.find((p) => p.type === "decimal")?.value ?? ".",
    };
    formats.set(key, entry);
  }
  return entry;
}

// A number grouped in the locale's manner. Exact numbers keep every digit: the integer part is grouped by
// hand, the rest is kept as written.
export function groupedNumber(value: number | ExactNumber, locale?: string): string {
  const { format, separator, decimal } = numberFormat(locale);
  if (typeof value === "number") return format.format(value);
  const text = numberText(value);
  const match = /^(-?)(\d+)(.*)$/.exec(text);
  if (!match || /e/i.test(text)) return text;
  const grouped = match[2]!.replace(/\B(?=(\d{3})+(?!\d))/g, separator);
  return match[1] + grouped + match[3]!.replace(/^\./, decimal);
}

// The footer's row range text, 1-based: "Rows 101–145 of 145".
export function rowRange(firstRow: number, pageSize: number, total: number): string {
  if (total === 0) return "Rows 0–0 of 0";
  return `Rows ${(firstRow + 1).toLocaleString()}–${Math.min(firstRow + pageSize, total).toLocaleString()} of ${total.toLocaleString()}`;
}
