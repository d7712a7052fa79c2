import {
  BarChart3Icon,
  BookmarkIcon,
  CheckIcon,
  ChevronDownIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  CodeIcon,
  CopyIcon,
  RotateCwIcon,
  TableIcon,
} from "lucide-react";
import { lazy, memo, Suspense, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { Code } from "@/components/code/Code";
import { isChartable } from "@/components/chart/chartRules";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Spinner } from "@/components/ui/spinner";
import { Segmented } from "@/components/ui/segmented";
import { Tooltip } from "@/components/ui/tooltip";
import { resultColumns } from "@/lib/resultColumns";
import type { Row } from "@/lib/types";
import { cn, inferType, type ColType } from "@/lib/utils";
import {
  defaultQueryName,
  nextResultSort,
  RESULT_PAGE_SIZE,
  RESULT_TEXT_CHARS,
  resultPageButtons,
  resultPageCount,
  rowCountText,
  sortRows,
} from "./resultRules";
import { rowRange, textPreview, toTSV, type Sort } from "./tableRules";
import { measureGridText, resultColumnWidths, rowNumberWidth } from "./columnWidths";
import { GapCell, GridTable, ROW_HEIGHT, useGridWindow, type GridWindow } from "./gridWindow";
import { KIND_MARKS, SortChevron, SortHeader, ValueCell } from "./ValueCell";

const DataChart = lazy(() => import("@/components/chart/DataChart"));

const VIEWS = [
  { value: "table", label: "Table", tooltip: "Table view", icon: <TableIcon className="size-3.5" aria-hidden /> },
  { value: "chart", label: "Chart", tooltip: "Chart view", icon: <BarChart3Icon className="size-3.5" aria-hidden /> },
] as const;

// How long a copy button shows its check mark.
const COPIED_MS = 1600;

const KIND_COLOURS: Record<ColType, string> = {
  number: "#f59e0b",
  boolean: "#8b5cf6",
  datetime: "#0ea5e9",
  uuid: "#ec4899",
  text: "#6b7280",
};

export interface QueryResultViewerProps {
  sql: string;
  rows: readonly Row[];
  // The statement's column order when the backend sent it (see lib/resultColumns).
  columns?: readonly string[];
  rowCount: number;
  truncated: boolean;
  executionTimeMs: number;
  // Present only while the workspace has a session.
  onReRun?: () => Promise<void>;
  onSave?: (sql: string, label: string) => Promise<void>;
}

// A check mark for a moment after something was copied.
function useCopied(): [boolean, () => void] {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), COPIED_MS);
    return () => window.clearTimeout(timer);
  }, [copied]);
  return [copied, () => setCopied(true)];
}

// A query result tab: the SQL, statistics, a grid sorted and paged on the page itself, and a chart of it.
export function QueryResultViewer({ sql, rows, columns: statementColumns, rowCount, truncated, executionTimeMs, onReRun, onSave }: QueryResultViewerProps) {
  const [view, setView] = useState<"table" | "chart">("table");
  const [sort, setSort] = useState<Sort | null>(null);
  const [page, setPage] = useState(0);
  const [selected, setSelected] = useState<Row | null>(null);
  const [rerunning, setRerunning] = useState(false);
  const [saving, setSaving] = useState(false);
  const [copied, markCopied] = useCopied();

  const columns = useMemo(() => resultColumns(rows, statementColumns), [rows, statementColumns]);
  const kinds = useMemo(() => columns.map((c) => inferType(rows.map((r) => r[c]))), [columns, rows]);
  const sorted = useMemo(() => sortRows(rows, sort), [rows, sort]);
  const chartable = isChartable(kinds);
  const shownView = chartable ? view : "table";
  // A statement to run and save; a tab opened from a chat's table list has none.
  const hasSql = sql.trim() !== "";
  const reRun = hasSql ? onReRun : undefined;

  const pages = resultPageCount(sorted.length);
  const current = Math.min(page, pages - 1);
  const firstRow = current * RESULT_PAGE_SIZE;
  const pageRows = useMemo(() => sorted.slice(firstRow, firstRow + RESULT_PAGE_SIZE), [sorted, firstRow]);

  // Fixed column widths from all the result's values (so paging moves no column), and only the part of a big
  // page in view drawn.
  const widths = useMemo(() => resultColumnWidths(columns, kinds, rows, measureGridText), [columns, kinds, rows]);
  const numberWidth = rowNumberWidth(rows.length);
  const scroller = useRef<HTMLDivElement>(null);
  const grid = useGridWindow(scroller, widths, pageRows.length, numberWidth);
  // Another page or order starts at its first row.
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [current, sort]);

  // Stable, so a selection redraws only the two rows it changes.
  const select = useCallback((row: Row) => setSelected((s) => (s === row ? null : row)), []);

  const runAgain = async () => {
    if (!reRun || rerunning) return;
    setRerunning(true);
    try {
      await reRun();
    } finally {
      setRerunning(false);
    }
  };

  const copyTSV = async () => {
    try {
      await navigator.clipboard.writeText(toTSV(rows, columns));
      markCopied();
    } catch (err) {
      console.error("[QueryResultViewer] copy failed:", err);
    }
  };

  const header = <SqlHeader sql={sql} />;

  if (rows.length === 0)
    return (
      <div className="flex h-full min-h-0 flex-col">
        {header}
        <div className="flex flex-1 flex-col items-center justify-center gap-3 p-6">
          <p className="text-[13px] text-muted-foreground">No data returned</p>
          {reRun && (
            <Button variant="outline" size="sm" onClick={runAgain} disabled={rerunning}>
              {rerunning ? <Spinner className="size-3.5" /> : <RotateCwIcon className="size-3.5" aria-hidden />}
              Re-run
            </Button>
          )}
        </div>
      </div>
    );

  return (
    <div className="flex h-full min-h-0 flex-col">
      {header}
      <div className="flex shrink-0 items-center gap-2 border-b border-border px-3 py-1.5">
        <p className="min-w-0 truncate text-xs text-muted-foreground" aria-label="Result statistics">
          <span className="font-medium text-foreground">{rowCountText(rowCount)}</span>
          {truncated && <span className="ml-1 font-medium text-amber-600 dark:text-amber-400">(truncated)</span>}
          <span aria-hidden> · </span>
          {columns.length} cols
          <span aria-hidden> · </span>
          {executionTimeMs}ms
        </p>
        <div className="ml-auto flex items-center gap-1">
          {chartable && (
            <Segmented label="Result view" value={shownView} onChange={setView} segments={VIEWS} className="mr-1" />
          )}
          {reRun && (
            <Tooltip content="Re-run">
              <Button variant="ghost" size="icon-sm" aria-label="Re-run" onClick={runAgain} disabled={rerunning}>
                {rerunning ? <Spinner className="size-3.5" /> : <RotateCwIcon className="size-3.5" aria-hidden />}
              </Button>
            </Tooltip>
          )}
          {onSave && hasSql && (
            <Tooltip content="Save query">
              <Button variant="ghost" size="icon-sm" aria-label="Save query" onClick={() => setSaving(true)}>
                <BookmarkIcon className="size-3.5" aria-hidden />
              </Button>
            </Tooltip>
          )}
          <Tooltip content="Copy as TSV">
            <Button variant="ghost" size="icon-sm" aria-label={copied ? "Copied" : "Copy as TSV"} onClick={copyTSV}>
              {copied ? <CheckIcon className="size-3.5 text-emerald-600" aria-hidden /> : <CopyIcon className="size-3.5" aria-hidden />}
            </Button>
          </Tooltip>
        </div>
      </div>

      {shownView === "chart" ? (
        <div className="min-h-0 flex-1">
          <Suspense
            fallback={
              <div className="flex h-full items-center justify-center" role="status" aria-label="Loading chart">
                <Spinner />
              </div>
            }
          >
            <DataChart rows={rows} columns={columns} kinds={kinds} />
          </Suspense>
        </div>
      ) : (
        <>
          <div ref={scroller} className="min-h-0 flex-1 overflow-auto">
            <GridTable
              grid={grid}
              label="Query result"
              header={(index) => {
                const c = columns[index]!;
                return (
                  <HeaderCell
                    key={c}
                    name={c}
                    kind={kinds[index]!}
                    sort={sort?.column === c ? sort.dir : null}
                    onSort={() => {
                      setSort((s) => nextResultSort(s, c));
                      setPage(0);
                    }}
                  />
                );
              }}
            >
              {grid.rows.map(({ index: i }) => {
                const row = pageRows[i]!;
                return (
                  <ResultRow
                    key={firstRow + i}
                    row={row}
                    index={i}
                    number={firstRow + i + 1}
                    selected={selected === row}
                    columns={columns}
                    kinds={kinds}
                    drawn={grid.columns}
                    leftGap={grid.leftGap > 0}
                    rightGap={grid.rightGap > 0}
                    onSelect={select}
                  />
                );
              })}
            </GridTable>
          </div>
          {pages > 1 && <Pager current={current} pages={pages} firstRow={firstRow} total={sorted.length} onPage={setPage} />}
        </>
      )}

      {onSave && saving && <SaveDialog sql={sql} onSave={onSave} onClose={() => setSaving(false)} />}
    </div>
  );
}

// The statement on one line; a click shows it whole, highlighted, with a copy button.
function SqlHeader({ sql }: { sql: string }) {
  const [open, setOpen] = useState(false);
  const [copied, markCopied] = useCopied();
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(sql);
      markCopied();
    } catch (err) {
      console.error("[QueryResultViewer] copy SQL failed:", err);
    }
  };
  return (
    <div className="shrink-0 border-b border-border bg-muted/40">
      <button
        type="button"
        aria-expanded={open}
        aria-label={open ? "Hide SQL" : "Show SQL"}
        onClick={() => setOpen((o) => !o)}
        className="flex h-8 w-full items-center gap-2 px-3 text-left outline-none hover:bg-accent/60 focus-visible:bg-accent"
      >
        <CodeIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
        <span className="min-w-0 flex-1 truncate font-mono text-xs text-foreground">{sql.replace(/\s+/g, " ")}</span>
        <ChevronDownIcon className={cn("size-3.5 shrink-0 text-muted-foreground transition-transform", open && "rotate-180")} aria-hidden />
      </button>
      {open && (
        <div className="group/sql relative max-h-60 overflow-auto border-t border-border bg-card px-3 py-2">
          <pre className="font-mono text-xs leading-5 whitespace-pre-wrap break-words">
            <Code code={sql} language="sql" />
          </pre>
          <Tooltip content="Copy SQL">
            <button
              type="button"
              aria-label={copied ? "Copied" : "Copy SQL"}
              onClick={copy}
              className="absolute top-1.5 right-2 flex size-6 items-center justify-center rounded-md border border-border bg-card text-muted-foreground opacity-0 outline-none group-hover/sql:opacity-100 hover:text-foreground focus-visible:opacity-100 focus-visible:ring-2 focus-visible:ring-ring/50"
            >
              {copied ? <CheckIcon className="size-3.5 text-emerald-600" aria-hidden /> : <CopyIcon className="size-3.5" aria-hidden />}
            </button>
          </Tooltip>
        </div>
      )}
    </div>
  );
}

function HeaderCell({ name, kind, sort, onSort }: { name: string; kind: ColType; sort: "asc" | "desc" | null; onSort: () => void }) {
  const { label, Icon } = KIND_MARKS[kind];
  const color = KIND_COLOURS[kind];
  const numeric = kind === "number";
  return (
    <SortHeader sort={sort} onSort={onSort} className={cn("min-w-20 items-center gap-1.5", numeric ? "justify-end text-right" : "text-left")}>
      <Icon className="size-3.5 shrink-0" style={{ color }} aria-hidden />
      <span className={cn("flex flex-col", numeric ? "items-end" : "items-start")}>
        <span className="font-mono text-[12.5px] font-semibold text-foreground">{name}</span>
        <span className="font-mono text-[10px] text-muted-foreground">{label}</span>
      </span>
      <SortChevron sort={sort} />
    </SortHeader>
  );
}

const ResultRow = memo(function ResultRow({
  row,
  index,
  number,
  selected,
  columns,
  kinds,
  drawn,
  leftGap,
  rightGap,
  onSelect,
}: {
  row: Row;
  index: number;
  number: number;
  selected: boolean;
  columns: readonly string[];
  kinds: readonly ColType[];
  drawn: GridWindow["columns"];
  leftGap: boolean;
  rightGap: boolean;
  onSelect: (row: Row) => void;
}) {
  return (
    <tr
      aria-rowindex={index + 2}
      aria-selected={selected}
      onClick={() => onSelect(row)}
      style={{ height: ROW_HEIGHT }}
      className={cn("cursor-default", selected ? "bg-highlight/12" : index % 2 === 1 ? "bg-muted/40" : "", !selected && "hover:bg-accent/60")}
    >
      <td className="border-b border-border/60 px-3 py-1 text-right font-mono text-[11px] text-muted-foreground tabular-nums">{number}</td>
      {leftGap && <GapCell />}
      {drawn.map(({ index: ci }) => (
        <ValueCell
          key={columns[ci]}
          value={row[columns[ci]!]}
          kind={kinds[ci]!}
          highlightUuid
          text={(text) => textPreview(text, RESULT_TEXT_CHARS) ?? text}
        />
      ))}
      {rightGap && <GapCell />}
    </tr>
  );
});

function Pager({ current, pages, firstRow, total, onPage }: { current: number; pages: number; firstRow: number; total: number; onPage: (page: number) => void }) {
  const { pages: buttons, last } = resultPageButtons(pages);
  const step =
    "flex h-6 min-w-6 items-center justify-center rounded px-1.5 font-mono text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:opacity-40";
  return (
    <div className="flex shrink-0 items-center gap-3 border-t border-border px-3 py-1.5 text-xs text-muted-foreground">
      <span className="tabular-nums">{rowRange(firstRow, RESULT_PAGE_SIZE, total)}</span>
      <nav aria-label="Pages" className="ml-auto flex items-center gap-0.5">
        <button type="button" aria-label="Previous page" disabled={current === 0} onClick={() => onPage(current - 1)} className={cn(step, "hover:bg-accent")}>
          <ChevronLeftIcon className="size-3.5" aria-hidden />
        </button>
        {buttons.map((p) => (
          <button
            key={p}
            type="button"
            aria-label={`Page ${p}`}
            aria-current={p === current + 1 ? "page" : undefined}
            onClick={() => onPage(p - 1)}
            className={cn(step, p === current + 1 ? "bg-highlight text-white" : "hover:bg-accent hover:text-foreground")}
          >
            {p}
          </button>
        ))}
        {last !== null && (
          <span className="px-1 font-mono text-[11px] tabular-nums" aria-label={`${last} pages`}>
            …{last}
          </span>
        )}
        <button
          type="button"
          aria-label="Next page"
          disabled={current >= pages - 1}
          onClick={() => onPage(current + 1)}
          className={cn(step, "hover:bg-accent")}
        >
          <ChevronRightIcon className="size-3.5" aria-hidden />
        </button>
      </nav>
    </div>
  );
}

function SaveDialog({ sql, onSave, onClose }: { sql: string; onSave: (sql: string, label: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState(() => defaultQueryName(sql));
  const [busy, setBusy] = useState(false);
  const label = name.trim();
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (label === "" || busy) return;
    setBusy(true);
    try {
      await onSave(sql, label);
    } finally {
      setBusy(false);
      onClose();
    }
  };
  return (
    <Dialog open onOpenChange={(open) => !open && !busy && onClose()}>
      <DialogContent className="max-w-md">
        <DialogTitle>Save query</DialogTitle>
        <DialogDescription className="sr-only">A name for the query in the Saved list.</DialogDescription>
        <form onSubmit={submit} className="grid gap-4">
          <Input autoFocus aria-label="Query name" placeholder="Query name…" value={name} onChange={(e) => setName(e.target.value)} />
          <DialogFooter>
            <Button type="button" variant="outline" size="sm" onClick={onClose} disabled={busy}>
              Cancel
            </Button>
            <Button type="submit" size="sm" disabled={label === "" || busy}>
              {busy ? "Saving…" : "Save"}
            </Button>
          </DialogFooter>
        </form>
      </DialogContent>
    </Dialog>
  );
}
