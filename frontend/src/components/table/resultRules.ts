// The query result viewer's rules as plain functions: client-side sorting, paging, the statistics line and
// the save dialog's default name. The cell forms, the TSV copy and the row range are the table viewer's
// (tableRules.ts).
import { compareNumbers, isNumeric } from "@/lib/json";
import type { CellValue, Row } from "@/lib/types";
import { shortLabel } from "@/components/workspace/tabRules";
import { valueText, type Sort } from "./tableRules";

export const RESULT_PAGE_SIZE = 50;
// Page buttons shown before the "…" and the page count.
export const RESULT_PAGE_BUTTONS = 5;
// The longest text a cell shows before it is cut with "…".
export const RESULT_TEXT_CHARS = 40;

// A header click: another column sorts ascending; the sorted column flips. A result never returns to unsorted.
export function nextResultSort(current: Sort | null, column: string): Sort {
  if (!current || current.column !== column) return { column, dir: "asc" };
  return { column, dir: current.dir === "asc" ? "desc" : "asc" };
}

// Values of different kinds in one column (rare: SQLite lets a column hold anything) keep a fixed order:
// booleans, numbers, texts, then lists and objects.
function rank(value: CellValue): number {
  if (typeof value === "boolean") return 0;
  if (isNumeric(value)) return 1;
  if (typeof value === "string") return 2;
  return 3;
}

// Orders two non-null values: numbers exactly (also beyond a double's precision), texts by code units,
// false before true; lists and objects by their JSON text.
export function compareValues(a: CellValue, b: CellValue): number {
  const ra = rank(a);
  const rb = rank(b);
  if (ra !== rb) return ra - rb;
  if (ra === 1) return compareNumbers(a as number, b as number);
  if (ra === 0) return a === b ? 0 : a ? 1 : -1;
  const ta = ra === 2 ? (a as string) : valueText(a);
  const tb = ra === 2 ? (b as string) : valueText(b);
  return ta < tb ? -1 : ta > tb ? 1 : 0;
}

// The rows sorted by one column: nulls and missing values last in both directions, equal values in their
// original order. Without a sort the rows come back as they are.
export function sortRows(rows: readonly Row[], sort: Sort | null): readonly Row[] {
  if (!sort) return rows;
  const { column, dir } = sort;
  const sign = dir === "asc" ? 1 : -1;
  const present: { row: Row; value: CellValue; at: number }[] = [];
  const missing: Row[] = [];
  rows.forEach((row, at) => {
    const value = row[column];
    if (value === null || value === undefined) missing.push(row);
    else present.push({ row, value, at });
  });
  present.sort((x, y) => sign * compareValues(x.value, y.value) || x.at - y.at);
  return [...present.map((p) => p.row), ...missing];
}

export function resultPageCount(rows: number): number {
  return Math.max(1, Math.ceil(rows / RESULT_PAGE_SIZE));
}

// The footer's page buttons: pages 1 to the smaller of 5 and the page count; with more pages the count
// follows as text ("…6"), and later pages are reached with the next arrow only.
export function resultPageButtons(pageCount: number): { pages: number[]; last: number | null } {
  const shown = Math.min(RESULT_PAGE_BUTTONS, pageCount);
  return {
    pages: Array.from({ length: shown }, (_, i) => i + 1),
    last: pageCount > RESULT_PAGE_BUTTONS ? pageCount : null,
  };
}

// The statistics: "1,000 rows", "1 row"; then "3 cols", and the execution time when there is one.
export function rowCountText(count: number): string {
  return `${count.toLocaleString()} ${count === 1 ? "row" : "rows"}`;
}

// The save dialog's first name for a statement: its first 50 characters, and "…" when it was longer.
export function defaultQueryName(sql: string): string {
  return shortLabel(sql, 50);
}
