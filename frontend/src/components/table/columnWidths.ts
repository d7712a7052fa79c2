// The table viewer's column widths, worked out from a page's values before anything is drawn: the grid draws
// only the rows and columns in view, so its columns cannot take their widths from the cells on screen (they
// would jump while scrolling). Numbers, dates, uuids and the headers are in the monospaced font, whose glyphs
// are all 0.6 em wide; a text is measured in the page's own font (`measureText`).
import type { ColumnMeta, Row } from "@/lib/types";
import type { ColType } from "@/lib/utils";
import { bareType, groupedNumber, splitDatetime, textPreview, valueText } from "./tableRules";
import { isExactNumber } from "@/lib/json";

export const MIN_COLUMN_WIDTH = 96;
export const MAX_COLUMN_WIDTH = 448;
// Padding (px-3 on both sides), the left border, and a little room for rounding.
const CELL_CHROME = 24 + 1 + 4;
const EXPAND_BUTTON = 4 + 20;

const mono = (text: string, size: number) => Array.from(text).length * size * 0.6;

// The width of a header: the name, the kind chip, "PK" and room for the sort chevron on the first line (gaps
// of 6 px between them), the column's type under it.
function headerWidth(column: ColumnMeta): number {
  const chip = 4 + 10 + 2 + mono("date", 10) + 4;
  const pk = column.isPrimaryKey ? 6 + 12 : 0;
  const firstLine = mono(column.name, 12.5) + 6 + chip + pk + 6 + 14;
  return Math.max(firstLine, mono(bareType(column.type), 10.5));
}

// How many of a column's longest texts are measured; a shorter text is very unlikely to be wider.
const MEASURED = 3;

export function columnWidths(
  columns: readonly ColumnMeta[],
  kinds: readonly ColType[],
  rows: readonly Row[],
  measureText: (text: string) => number,
): number[] {
  return columns.map((column, i) => {
    const kind = kinds[i] ?? "text";
    let content = headerWidth(column);
    let anyNull = false;
    const texts: string[] = [];
    let longestNumber: Row[string] | undefined;
    let longestNumberLength = -1;
    for (const row of rows) {
      const value = row[column.name];
      if (value === null || value === undefined) {
        anyNull = true;
        continue;
      }
      switch (kind) {
        case "boolean":
          content = Math.max(content, 12 + mono("false", 11));
          break;
        case "uuid":
          content = Math.max(content, mono("12345678…", 12));
          break;
        case "datetime": {
          const { date, time } = splitDatetime(valueText(value));
          content = Math.max(content, mono(time === null ? date : `${date} ${time}`, 12));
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
    if (anyNull) content = Math.max(content, 8 + mono("NULL", 10));
    if (longestNumber !== undefined) {
      const text =
        typeof longestNumber === "number" || isExactNumber(longestNumber) ? groupedNumber(longestNumber) : valueText(longestNumber);
      content = Math.max(content, mono(text, 12));
    }
    if (texts.length > 0) {
      const shown = texts.map((t) => {
        const preview = textPreview(t);
        return preview === null ? { text: t, cut: false } : { text: preview, cut: true };
      });
      shown.sort((a, b) => b.text.length - a.text.length);
      for (const s of shown.slice(0, MEASURED)) content = Math.max(content, measureText(s.text) + (s.cut ? EXPAND_BUTTON : 0));
    }
    return Math.round(Math.min(MAX_COLUMN_WIDTH, Math.max(MIN_COLUMN_WIDTH, content + CELL_CHROME)));
  });
}

// Measures a text in the grid's 13 px sans-serif font on an offscreen canvas; where there is none, an average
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

// The "#" column's width for row numbers up to `last` (11 px monospaced digits).
export function rowNumberWidth(last: number): number {
  return Math.max(48, Math.ceil(mono(String(last), 11) + CELL_CHROME));
}
