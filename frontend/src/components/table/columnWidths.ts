// Column widths of the two grids, worked out from a page's values before anything is drawn: the grids draw only
// the rows and columns in view (gridWindow.tsx), so their columns cannot take their widths from the cells on
// screen (they would jump while scrolling). Numbers, dates, uuids and the headers are in the monospaced font,
// whose glyphs are all 0.6 em wide; a text is measured in the page's own font (`measureText`).
import { isExactNumber } from "@/lib/json";
import type { ColumnMeta, Row } from "@/lib/types";
import type { ColType } from "@/lib/utils";
import { RESULT_TEXT_CHARS } from "./resultRules";
import { bareType, groupedNumber, splitDatetime, TEXT_PREVIEW_CHARS, textPreview, valueText } from "./tableRules";

export const MIN_COLUMN_WIDTH = 96;
export const MAX_COLUMN_WIDTH = 448;
// Padding (px-3 on both sides), the left border, and a little room for rounding.
const CELL_CHROME = 24 + 1 + 4;
const EXPAND_BUTTON = 4 + 20;
// How many of a column's longest texts are measured; a shorter text is very unlikely to be wider.
const MEASURED = 3;

const mono = (text: string, size: number) => Array.from(text).length * size * 0.6;

// How a grid cuts its texts: to `previewChars` characters and "…", with or without the expand button.
interface TextCut {
  previewChars: number;
  expandButton: boolean;
}

// The widest value of one column as the grids draw it, without the cell's padding.
function valuesWidth(name: string, kind: ColType, rows: readonly Row[], cut: TextCut, measureText: (text: string) => number): number {
  let widest = 0;
  let anyNull = false;
  const texts: string[] = [];
  let longestNumber: Row[string] | undefined;
  let longestNumberLength = -1;
  for (const row of rows) {
    const value = row[name];
    if (value === null || value === undefined) {
      anyNull = true;
      continue;
    }
    switch (kind) {
      case "boolean":
        widest = Math.max(widest, 12 + mono("false", 11));
        break;
      case "uuid":
        widest = Math.max(widest, mono("12345678…", 12));
        break;
      case "datetime": {
        const { date, time } = splitDatetime(valueText(value));
        widest = Math.max(widest, mono(time === null ? date : `${date} ${time}`, 12));
        break;
      }
      case "number": {
        const length = valueText(value).length;
        if (length > longestNumberLength) {
          longestNumberLength = length;
          longestNumber = value;
        }
        break;
      }
      default:
        texts.push(valueText(value));
    }
  }
  if (anyNull) widest = Math.max(widest, 8 + mono("NULL", 10));
  if (longestNumber !== undefined) {
    const text = typeof longestNumber === "number" || isExactNumber(longestNumber) ? groupedNumber(longestNumber) : valueText(longestNumber);
    widest = Math.max(widest, mono(text, 12));
  }
  // Every text longer than the preview shows as long as the preview, so only the longest few are cut and measured.
  const shownLength = (t: string) => Math.min(t.length, cut.previewChars + 1);
  texts.sort((a, b) => shownLength(b) - shownLength(a));
  for (const text of texts.slice(0, MEASURED)) {
    const preview = textPreview(text, cut.previewChars);
    const shown = preview === null ? measureText(text) : measureText(preview) + (cut.expandButton ? EXPAND_BUTTON : 0);
    widest = Math.max(widest, shown);
  }
  return widest;
}

// Each column as wide as the wider of its header and its widest value, with the cell's padding, within bounds.
function columnWidths(names: readonly string[], headers: readonly number[], kinds: readonly ColType[], rows: readonly Row[], cut: TextCut, measureText: (text: string) => number): number[] {
  return names.map((name, i) => {
    const content = Math.max(headers[i]!, valuesWidth(name, kinds[i] ?? "text", rows, cut, measureText));
    return Math.round(Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, content + CELL_CHROME)));
  });
}

// The table viewer's header: the name, the kind chip, "PK" and room for the sort chevron on the first line (gaps
// of 6 px between them), the column's declared type under it.
function tableHeaderWidth(column: ColumnMeta): number {
  const chip = 4 + 10 + 2 + mono("date", 10) + 4;
  const pk = column.isPrimaryKey ? 6 + 12 : 0;
  const firstLine = mono(column.name, 12.5) + 6 + chip + pk + 6 + 14;
  return Math.max(firstLine, mono(bareType(column.type), 10.5));
}

export function tableColumnWidths(columns: readonly ColumnMeta[], kinds: readonly ColType[], rows: readonly Row[], measureText: (text: string) => number): number[] {
  const cut = { previewChars: TEXT_PREVIEW_CHARS, expandButton: true };
  return columnWidths(columns.map((c) => c.name), columns.map(tableHeaderWidth), kinds, rows, cut, measureText);
}

// The result viewer's header: the kind icon, the name over the kind's label, room for the sort chevron.
const resultHeaderWidth = (name: string) => 14 + 6 + Math.max(mono(name, 12.5), mono("bool", 10)) + 6 + 14;

export function resultColumnWidths(names: readonly string[], kinds: readonly ColType[], rows: readonly Row[], measureText: (text: string) => number): number[] {
  const cut = { previewChars: RESULT_TEXT_CHARS, expandButton: false };
  return columnWidths(names, names.map(resultHeaderWidth), kinds, rows, cut, measureText);
}

// The "#" column's width for row numbers up to `last` (11 px monospaced digits).
export function rowNumberWidth(last: number): number {
  return Math.max(48, Math.ceil(mono(String(last), 11) + CELL_CHROME));
}

// Measures a text in the grids' 13 px sans-serif font on an offscreen canvas; where there is none, an average
// glyph of 0.6 em stands in.
let context: OffscreenCanvasRenderingContext2D | null | undefined;

export function measureGridText(text: string): number {
  if (context === undefined) {
    context = typeof OffscreenCanvas === "undefined" ? null : new OffscreenCanvas(1, 1).getContext("2d");
    if (context) {
      const family = getComputedStyle(document.documentElement).getPropertyValue("--font-sans").trim() || "sans-serif";
      context.font = `13px ${family}`;
    }
  }
  return context ? context.measureText(text.replace(/\s+/g, " ")).width : mono(text, 13);
}
