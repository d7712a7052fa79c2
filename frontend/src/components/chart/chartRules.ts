// The chart view's rules as plain functions, apart from the chart library (which loads only when a chart is
// drawn): whether a result can be charted, the default axis and series, the points, labels and ticks.
import { approximateNumber, isNumeric, type ExactNumber } from "@/lib/json";
import type { CellValue, Row } from "@/lib/types";
import type { ColType } from "@/lib/utils";
import { valueText } from "@/components/table/tableRules";

export const MAX_POINTS = 200;
export const DEFAULT_SERIES = 5;
export const LABEL_CHARS = 20;
export const SERIES_COLORS = ["#0ea5e9", "#f59e0b", "#10b981", "#ec4899", "#8b5cf6", "#ef4444", "#64748b"] as const;

export const isLabelKind = (kind: ColType) => kind === "text" || kind === "datetime";

// A chart needs a column for the labels (text or date) and a number column.
export function isChartable(kinds: readonly ColType[]): boolean {
  return kinds.some(isLabelKind) && kinds.some((k) => k === "number");
}

// The label columns and the number columns, each in column order.
export function chartColumns(columns: readonly string[], kinds: readonly ColType[]): { labels: string[]; numbers: string[] } {
  return {
    labels: columns.filter((_, i) => isLabelKind(kinds[i]!)),
    numbers: columns.filter((_, i) => kinds[i] === "number"),
  };
}

// The series switched on when the chart opens: the first five number columns.
export function defaultSeries(numbers: readonly string[]): string[] {
  return numbers.slice(0, DEFAULT_SERIES);
}

// A series toggle: on or off, except that the last active series stays on. Active series keep column order.
export function toggleSeries(active: readonly string[], column: string, numbers: readonly string[]): string[] {
  if (active.includes(column)) return active.length > 1 ? active.filter((c) => c !== column) : [...active];
  return numbers.filter((c) => c === column || active.includes(c));
}

// A series' colour by the column's position among the number columns, repeating after seven.
export function seriesColor(index: number): string {
  return SERIES_COLORS[index % SERIES_COLORS.length]!;
}

// An X label: the value's text ("–" for null or missing), cut to 20 characters and "…".
export function pointLabel(value: CellValue | undefined): string {
  if (value === null || value === undefined) return "–";
  const chars = Array.from(valueText(value));
  return chars.length > LABEL_CHARS ? `${chars.slice(0, LABEL_CHARS).join("")}…` : chars.join("");
}

export interface ChartPoint {
  label: string;
  // One entry per number column: the value scaled for drawing (null leaves a gap), and the value as sent for
  // the tooltip.
  values: (number | null)[];
  raw: (number | ExactNumber | null)[];
}

// The points: the first 200 rows in the result's own order.
export function chartPoints(rows: readonly Row[], x: string, numbers: readonly string[]): ChartPoint[] {
  const points: ChartPoint[] = [];
  const n = Math.min(rows.length, MAX_POINTS);
  for (let i = 0; i < n; i++) {
    const row = rows[i]!;
    const raw = numbers.map((c) => {
      const v = row[c];
      return isNumeric(v) ? v : null;
    });
    points.push({ label: pointLabel(row[x]), raw, values: raw.map((v) => (v === null ? null : approximateNumber(v))) });
  }
  return points;
}

// The amber note over a long result: "Showing first 200 of 1000 rows"; null when every row is charted.
export function pointsNote(rows: number): string | null {
  return rows > MAX_POINTS ? `Showing first ${MAX_POINTS} of ${rows} rows` : null;
}

// A Y tick: 1,000 or more as thousands with one decimal and "k" (1500 -> "1.5k"); smaller values as they are.
export function formatTick(value: number): string {
  return value >= 1000 ? `${(value / 1000).toFixed(1)}k` : String(value);
}

// X labels: how many to skip between two drawn ones (more than 30 points draw one in every floor(n/15)+1),
// and whether they are tilted (dates, or more than 10 points).
export function labelInterval(points: number): number {
  return points > 30 ? Math.floor(points / 15) : 0;
}

export function tiltLabels(xKind: ColType, points: number): boolean {
  return xKind === "datetime" || points > 10;
}

// The widest bar: 48 px for one series, 24 px for several.
export function maxBarSize(series: number): number {
  return series > 1 ? 24 : 48;
}
