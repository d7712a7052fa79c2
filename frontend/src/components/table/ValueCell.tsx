import { CalendarIcon, ChevronDownIcon, ChevronUpIcon, HashIcon, LinkIcon, ToggleLeftIcon, TypeIcon } from "lucide-react";
import type { ReactNode } from "react";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { isExactNumber } from "@/lib/json";
import type { CellValue } from "@/lib/types";
import { cn, type ColType } from "@/lib/utils";
import { groupedNumber, isTrueValue, splitDatetime, valueText } from "./tableRules";

// Each value kind's short label and icon, which both grids show in their column headers in their own colours.
export const KIND_MARKS: Record<ColType, { label: string; Icon: typeof HashIcon }> = {
  number: { label: "num", Icon: HashIcon },
  boolean: { label: "bool", Icon: ToggleLeftIcon },
  datetime: { label: "date", Icon: CalendarIcon },
  uuid: { label: "uuid", Icon: LinkIcon },
  text: { label: "text", Icon: TypeIcon },
};

const BASE = "max-w-[28rem] overflow-hidden text-ellipsis border-b border-l border-border/60 px-3 py-1 whitespace-nowrap";

// One grid cell drawn by its column's kind, shared by the table viewer and the query result viewer: a NULL
// pill, a true/false pill, a uuid's first 8 characters, a date and its muted time, a grouped number (every
// digit of an exact one). A text is drawn by `text`, which each grid cuts in its own way.
export function ValueCell({
  value,
  kind,
  highlightUuid = false,
  text,
}: {
  value: CellValue | undefined;
  kind: ColType;
  highlightUuid?: boolean;
  text: (text: string) => ReactNode;
}) {
  if (value === null || value === undefined)
    return (
      <td className={cn(BASE, kind === "number" && "text-right")}>
        <span className="rounded bg-muted px-1 py-px font-mono text-[10px] italic text-muted-foreground">NULL</span>
      </td>
    );
  switch (kind) {
    case "boolean": {
      const yes = isTrueValue(value);
      return (
        <td className={BASE}>
          <span
            className={cn(
              "rounded-full px-1.5 py-px font-mono text-[11px]",
              yes ? "bg-emerald-500/12 text-emerald-700 dark:text-emerald-400" : "bg-red-500/12 text-red-700 dark:text-red-400",
            )}
          >
            {yes ? "true" : "false"}
          </span>
        </td>
      );
    }
    case "uuid":
      return (
        <td className={cn(BASE, "font-mono text-xs")} title={valueText(value)}>
          <span className={cn(highlightUuid && "text-highlight")}>{valueText(value).slice(0, 8)}</span>…
        </td>
      );
    case "datetime": {
      const { date, time } = splitDatetime(valueText(value));
      return (
        <td className={cn(BASE, "font-mono text-xs")}>
          {date}
          {time !== null && <span className="text-muted-foreground"> {time}</span>}
        </td>
      );
    }
    case "number":
      return (
        <td className={cn(BASE, "text-right font-mono text-xs tabular-nums")}>
          {typeof value === "number" || isExactNumber(value) ? groupedNumber(value) : valueText(value)}
        </td>
      );
    default:
      return <td className={cn(BASE, "group/cell")}>{text(valueText(value))}</td>;
  }
}

// A column header that sorts on click, shared by both grids: aria-sort and the highlight tint on the sorted
// column. `children` is the header's content (with a SortChevron where the grid wants it), `className` its
// button's layout.
export function SortHeader({
  sort,
  onSort,
  className,
  children,
}: {
  sort: "asc" | "desc" | null;
  onSort: () => void;
  className: string;
  children: ReactNode;
}) {
  return (
    <th
      scope="col"
      aria-sort={sort === "asc" ? "ascending" : sort === "desc" ? "descending" : "none"}
      className={cn("overflow-hidden border-b border-l border-border/60 p-0 font-normal", sort && "bg-highlight/10")}
    >
      <button type="button" onClick={onSort} className={cn("flex w-full px-3 py-1.5 outline-none hover:bg-accent/60 focus-visible:bg-accent", className)}>
        {children}
      </button>
    </th>
  );
}

// The sorted column's chevron, placed by each grid inside its header.
export function SortChevron({ sort }: { sort: "asc" | "desc" | null }) {
  if (sort === "asc") return <ChevronUpIcon className="size-3.5 shrink-0 text-highlight" aria-label="sorted ascending" />;
  if (sort === "desc") return <ChevronDownIcon className="size-3.5 shrink-0 text-highlight" aria-label="sorted descending" />;
  return null;
}

// A long cell's whole text, opened from its expand button; closed with Escape, a click outside or the close button.
export function FullValueDialog({ value, onClose }: { value: string | null; onClose: () => void }) {
  return (
    <Dialog open={value !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-xl">
        <DialogTitle>Full value</DialogTitle>
        <DialogDescription className="sr-only">The whole text of the cell.</DialogDescription>
        <pre className="mt-3 max-h-60 overflow-auto rounded-md border border-border bg-muted/50 p-3 font-mono text-xs whitespace-pre-wrap break-all">
          {value}
        </pre>
      </DialogContent>
    </Dialog>
  );
}

// A long text cut to its preview, with the button (shown on hover or focus) that opens the whole value. The cell
// that holds it carries the `group/cell` class.
export function CutText({ preview, text, onExpand }: { preview: string; text: string; onExpand: (text: string) => void }) {
  return (
    <span className="inline-flex items-center gap-1">
      {preview}
      <button
        type="button"
        aria-label="Show full value"
        onClick={(e) => {
          e.stopPropagation();
          onExpand(text);
        }}
        className="flex size-5 items-center justify-center rounded text-muted-foreground opacity-0 outline-none hover:bg-accent hover:text-foreground focus-visible:opacity-100 group-hover/cell:opacity-100"
      >
        <span className="icon-expand" aria-hidden />
      </button>
    </span>
  );
}
