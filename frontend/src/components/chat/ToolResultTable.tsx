// The compact preview of a query result inside a chat tool row: the first rows, sortable by a header click,
// with the cell forms of the table viewer. Values are always drawn as text.
import { CalendarIcon, ChevronDownIcon, ChevronUpIcon, FingerprintIcon, HashIcon, ToggleLeftIcon, TypeIcon } from "lucide-react";
import { memo, useMemo, useState } from "react";
import { groupedNumber, isTrueValue, splitDatetime, valueText } from "@/components/table/tableRules";
import { isExactNumber } from "@/lib/json";
import { resultColumns } from "@/lib/resultColumns";
import type { CellValue, Row } from "@/lib/types";
import { cn, inferType, type ColType } from "@/lib/utils";
import { PREVIEW_ROWS, previewText, sortRows } from "./chatPanelRules";
import { CutText, FullValueDialog } from "@/components/table/ValueCell";

const KIND_LABEL: Record<ColType, string> = { number: "num", boolean: "bool", datetime: "date", uuid: "uuid", text: "text" };
const KIND_ICON = { number: HashIcon, boolean: ToggleLeftIcon, datetime: CalendarIcon, uuid: FingerprintIcon, text: TypeIcon };

interface Props {
  rows: Row[];
  columns?: string[];
  label: string;
}

export const ToolResultTable = memo(function ToolResultTable({ rows, columns, label }: Props) {
  const names = useMemo(() => resultColumns(rows, columns), [rows, columns]);
  const kinds = useMemo(() => Object.fromEntries(names.map((c) => [c, inferType(rows.map((r) => r[c]))])) as Record<string, ColType>, [names, rows]);
  const [sort, setSort] = useState<{ column: string; dir: "asc" | "desc" } | null>(null);
  const [selected, setSelected] = useState<number | null>(null);
  const [fullValue, setFullValue] = useState<string | null>(null);
  const shown = useMemo(() => (sort ? sortRows(rows, sort.column, sort.dir) : rows).slice(0, PREVIEW_ROWS), [rows, sort]);

  const onHeader = (column: string) => {
    setSort((s) => (s?.column === column ? { column, dir: s.dir === "asc" ? "desc" : "asc" } : { column, dir: "asc" }));
    setSelected(null);
  };

  return (
    <div className="overflow-x-auto">
      <table className="w-max min-w-full border-collapse text-[12.5px]" aria-label={label}>
        <thead>
          <tr className="border-b border-border bg-muted/40">
            <th scope="col" className="w-8 px-2 py-1 text-right font-mono text-[10.5px] font-normal text-muted-foreground">
              #
            </th>
            {names.map((c) => {
              const kind = kinds[c]!;
              const Icon = KIND_ICON[kind];
              const dir = sort?.column === c ? sort.dir : null;
              return (
                <th
                  key={c}
                  scope="col"
                  aria-sort={dir === "asc" ? "ascending" : dir === "desc" ? "descending" : undefined}
                  className={cn("p-0 font-normal", kind === "number" ? "text-right" : "text-left")}
                >
                  <button
                    type="button"
                    onClick={() => onHeader(c)}
                    aria-label={`Sort by ${c}`}
                    className={cn(
                      "flex w-full flex-col px-2.5 py-1 outline-none hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/50",
                      kind === "number" ? "items-end text-right" : "items-start text-left",
                    )}
                  >
                    <span className={cn("flex items-center gap-1", kind === "number" && "justify-end")}>
                      <Icon className="size-3 text-muted-foreground" aria-hidden />
                      <span className="font-mono font-semibold text-foreground">{c}</span>
                      {dir === "asc" && <ChevronUpIcon className="size-3 text-highlight" aria-hidden />}
                      {dir === "desc" && <ChevronDownIcon className="size-3 text-highlight" aria-hidden />}
                    </span>
                    <span className="font-mono text-[10px] text-muted-foreground">{KIND_LABEL[kind]}</span>
                  </button>
                </th>
              );
            })}
          </tr>
        </thead>
        <tbody>
          {shown.map((row, i) => (
            <tr
              key={i}
              aria-selected={selected === i}
              onClick={() => setSelected((s) => (s === i ? null : i))}
              className={cn("cursor-default", selected === i ? "bg-highlight/12" : i % 2 ? "bg-muted/30" : "")}
            >
              <td className="px-2 py-1 text-right font-mono text-[10.5px] text-muted-foreground">{i + 1}</td>
              {names.map((c) => (
                <PreviewCell key={c} value={row[c]} kind={kinds[c]!} onExpand={setFullValue} />
              ))}
            </tr>
          ))}
        </tbody>
      </table>
      <FullValueDialog value={fullValue} onClose={() => setFullValue(null)} />
    </div>
  );
});

const pill = "rounded px-1 py-px font-mono text-[10.5px]";

function PreviewCell({ value, kind, onExpand }: { value: CellValue | undefined; kind: ColType; onExpand: (text: string) => void }) {
  const base = "px-2.5 py-1 whitespace-nowrap";
  if (value === null || value === undefined)
    return (
      <td className={cn(base, kind === "number" && "text-right")}>
        <span className={cn(pill, "bg-muted italic text-muted-foreground")}>NULL</span>
      </td>
    );
  switch (kind) {
    case "boolean":
      return (
        <td className={base}>
          <span className={cn(pill, "bg-muted text-foreground")}>{isTrueValue(value) ? "true" : "false"}</span>
        </td>
      );
    case "uuid":
      return <td className={cn(base, "font-mono text-xs")}>{`${valueText(value).slice(0, 8)}…`}</td>;
    case "datetime": {
      const { date, time } = splitDatetime(valueText(value));
      return (
        <td className={cn(base, "font-mono text-xs")}>
          {date}
          {time !== null && <span className="text-muted-foreground"> {time}</span>}
        </td>
      );
    }
    case "number":
      return (
        <td className={cn(base, "text-right font-mono text-xs tabular-nums")}>
          {typeof value === "number" || isExactNumber(value) ? groupedNumber(value) : valueText(value)}
        </td>
      );
    default: {
      const text = valueText(value);
      const preview = previewText(text);
      if (preview === null) return <td className={base}>{text}</td>;
      return (
        <td className={cn(base, "group/cell")}>
          <CutText preview={preview} text={text} onExpand={onExpand} />
        </td>
      );
    }
  }
}
