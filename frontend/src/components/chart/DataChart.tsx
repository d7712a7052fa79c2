// The chart view of a query result: bars or lines of the number columns over a label column. Loaded on first
// use (the chart library is large); the rules live in chartRules.ts.
import { BarChart3Icon, LineChartIcon } from "lucide-react";
import { useMemo, useState } from "react";
import { Bar, BarChart, CartesianGrid, Legend, Line, LineChart, ResponsiveContainer, Tooltip as ChartTooltip, XAxis, YAxis } from "recharts";
import { Select, SelectContent, SelectItem, SelectTrigger, SelectValue } from "@/components/ui/select";
import { Segmented } from "@/components/ui/segmented";
import { groupedNumber } from "@/components/table/tableRules";
import type { Row } from "@/lib/types";
import { cn, type ColType } from "@/lib/utils";
import {
  chartColumns,
  chartPoints,
  defaultSeries,
  formatTick,
  labelInterval,
  maxBarSize,
  pointsNote,
  seriesColor,
  tiltLabels,
  toggleSeries,
  type ChartPoint,
} from "./chartRules";

export interface DataChartProps {
  rows: readonly Row[];
  columns: readonly string[];
  kinds: readonly ColType[];
}

const TYPES = [
  { value: "bar", label: "Bar", tooltip: "Bar chart", icon: <BarChart3Icon className="size-3.5" aria-hidden /> },
  { value: "line", label: "Line", tooltip: "Line chart", icon: <LineChartIcon className="size-3.5" aria-hidden /> },
] as const;

const MARGIN = { top: 4, right: 16, left: 0, bottom: 60 };
// With a legend, the bottom margin lies under the legend, outside the chart (see below).
const MARGIN_WITH_LEGEND = { ...MARGIN, bottom: 0 };
const LEGEND_STYLE = { fontSize: 11, paddingTop: 8 };
const TICK = { fontSize: 11 };

// Grid lines, axis texts and the hovered band take the theme's colours from the stylesheet, so a theme switch
// recolours the chart without drawing it again.
const THEMED =
  "[&_.recharts-cartesian-grid_line]:stroke-border [&_.recharts-cartesian-axis-tick-value]:fill-muted-foreground " +
  "[&_.recharts-cartesian-axis-line]:stroke-border [&_.recharts-cartesian-axis-tick-line]:stroke-border " +
  "[&_.recharts-tooltip-cursor]:fill-muted/50 [&_.recharts-legend-item-text]:text-foreground! [&_.recharts-surface]:overflow-visible";

export default function DataChart({ rows, columns, kinds }: DataChartProps) {
  const { labels, numbers } = useMemo(() => chartColumns(columns, kinds), [columns, kinds]);
  const [type, setType] = useState<"bar" | "line">("bar");
  const [x, setX] = useState(labels[0] ?? "");
  const [active, setActive] = useState(() => defaultSeries(numbers));
  const points = useMemo(() => chartPoints(rows, x, numbers), [rows, x, numbers]);
  const note = pointsNote(rows.length);
  const xKind = kinds[columns.indexOf(x)] ?? "text";
  const tilt = tiltLabels(xKind, points.length);
  const series = numbers.map((name, index) => ({ name, index, color: seriesColor(index) })).filter((s) => active.includes(s.name));
  const legend = series.length > 1;
  const margin = legend ? MARGIN_WITH_LEGEND : MARGIN;
  // The legend is drawn into an element of ours under the chart, which keeps the room of one line of it from
  // the start. Left to the chart, the legend is measured after each drawing and its size moves the plot,
  // which drew all 1,000 bars three times over; now the chart is drawn once (twice if the legend wraps).
  const [legendHost] = useState(() => document.createElement("div"));

  // What the bar and the line chart share: grid, axes, tooltip and legend.
  const frame = [
    <CartesianGrid key="grid" strokeDasharray="3 3" vertical={false} />,
    <XAxis
      key="x"
      dataKey="label"
      tick={TICK}
      interval={labelInterval(points.length)}
      angle={tilt ? -35 : 0}
      textAnchor={tilt ? "end" : "middle"}
      // Tilted labels get the room they need, so the legend below them does not cover them.
      height={tilt ? 64 : 30}
      tickLine={false}
    />,
    <YAxis key="y" width={48} tick={TICK} tickFormatter={formatTick} tickLine={false} axisLine={false} />,
    <ChartTooltip key="tooltip" content={<PointTooltip series={series} />} isAnimationActive={false} />,
    legend ? <Legend key="legend" itemSorter={null} wrapperStyle={LEGEND_STYLE} portal={legendHost} /> : null,
  ];

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex shrink-0 flex-wrap items-center gap-x-4 gap-y-2 border-b border-border px-3 py-2">
        <Segmented label="Chart type" value={type} onChange={setType} segments={TYPES} />
        {labels.length >= 2 && (
          <label className="flex items-center gap-1.5 text-xs text-muted-foreground">
            X:
            <Select value={x} onValueChange={setX}>
              <SelectTrigger aria-label="X axis column" className="h-7 min-w-32 font-mono text-xs">
                <SelectValue />
              </SelectTrigger>
              <SelectContent>
                {labels.map((c) => (
                  <SelectItem key={c} value={c} className="font-mono text-xs">
                    {c}
                  </SelectItem>
                ))}
              </SelectContent>
            </Select>
          </label>
        )}
        {numbers.length >= 2 && (
          <div role="group" aria-label="Series" className="flex flex-wrap items-center gap-1.5 text-xs text-muted-foreground">
            Series:
            {numbers.map((c, i) => {
              const on = active.includes(c);
              const color = seriesColor(i);
              return (
                <button
                  key={c}
                  type="button"
                  aria-pressed={on}
                  onClick={() => setActive((a) => toggleSeries(a, c, numbers))}
                  className={cn(
                    "inline-flex h-6 items-center gap-1.5 rounded-full border px-2 font-mono text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
                    on ? "text-white" : "bg-transparent text-foreground hover:bg-accent",
                  )}
                  style={on ? { backgroundColor: color, borderColor: color } : { borderColor: color }}
                >
                  {!on && <span className="size-2 rounded-full" style={{ backgroundColor: color }} aria-hidden />}
                  {c}
                </button>
              );
            })}
          </div>
        )}
        {note && <p className="ml-auto text-xs font-medium text-amber-600 dark:text-amber-400">{note}</p>}
      </div>
      <div className={cn("flex min-h-0 flex-1 flex-col p-3", THEMED)} role="img" aria-label={`${type === "bar" ? "Bar" : "Line"} chart of ${series.map((s) => s.name).join(", ")} by ${x}`}>
        <div className="min-h-0 flex-1">
          <ResponsiveContainer width="100%" height="100%">
            {type === "bar" ? (
              <BarChart data={points} margin={margin}>
                {frame}
                {series.map((s) => (
                  <Bar
                    key={s.name}
                    name={s.name}
                    dataKey={(p: ChartPoint) => p.values[s.index]}
                    fill={s.color}
                    shape={BarShape}
                    maxBarSize={maxBarSize(series.length)}
                    isAnimationActive={false}
                  />
                ))}
              </BarChart>
            ) : (
              <LineChart data={points} margin={margin}>
                {frame}
                {series.map((s) => (
                  <Line
                    key={s.name}
                    name={s.name}
                    type="monotone"
                    dataKey={(p: ChartPoint) => p.values[s.index]}
                    stroke={s.color}
                    strokeWidth={2}
                    dot={points.length <= 50}
                    activeDot={{ r: 4 }}
                    isAnimationActive={false}
                  />
                ))}
              </LineChart>
            )}
          </ResponsiveContainer>
        </div>
        {legend && (
          // Centred over the plot's width (the chart's right margin), with the bottom margin under it.
          <div
            ref={(el) => {
              if (el && legendHost.parentNode !== el) el.appendChild(legendHost);
            }}
            className="mb-[60px] min-h-[24.5px] shrink-0 pr-4"
          />
        )}
      </div>
    </div>
  );
}

interface PointTooltipProps {
  series: { name: string; index: number; color: string }[];
  active?: boolean;
  payload?: readonly { payload?: ChartPoint }[];
}

// The hovered point: its label, then each active series' value grouped in the locale's manner.
function PointTooltip({ series, active, payload }: PointTooltipProps) {
  const point = payload?.[0]?.payload;
  if (!active || !point) return null;
  return (
    <div className="rounded-md border border-border bg-popover px-2.5 py-1.5 text-xs text-popover-foreground shadow-md">
      <p className="mb-1 font-medium">{point.label}</p>
      {series.map((s) => {
        const value = point.raw[s.index];
        return (
          <p key={s.name} className="flex items-center gap-1.5">
            <span className="size-2 rounded-full" style={{ backgroundColor: s.color }} aria-hidden />
            <span className="text-muted-foreground">{s.name}:</span>
            <span className="font-mono tabular-nums">{value === null || value === undefined ? "NULL" : groupedNumber(value)}</span>
          </p>
        );
      })}
    </div>
  );
}

// A bar with its top corners curved (3 px). Drawn as one plain path: the library's own rectangle measures
// each path's length after it is drawn and draws it again, which made 1,000 bars take twice as long.
function BarShape({ x = 0, y = 0, width = 0, height = 0, fill }: { x?: number; y?: number; width?: number; height?: number; fill?: string }) {
  if (!(width > 0) || !Number.isFinite(height) || height === 0) return null;
  if (height < 0) return <path d={`M${x},${y}h${width}v${height}h${-width}Z`} fill={fill} />;
  const r = Math.min(3, width / 2, height);
  const d = `M${x},${y + height}V${y + r}Q${x},${y} ${x + r},${y}H${x + width - r}Q${x + width},${y} ${x + width},${y + r}V${y + height}Z`;
  return <path d={d} fill={fill} />;
}
