import {
  CheckIcon,
  ChevronLeftIcon,
  ChevronRightIcon,
  CopyIcon,
  RefreshCwIcon,
  SparklesIcon,
} from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { SearchField } from "@/components/ui/search-field";
import { Spinner } from "@/components/ui/spinner";
import { getTableData, getTableSchema } from "@/lib/bridge";
import type { CellValue, ColumnMeta, Row } from "@/lib/types";
import { cn, inferType, type ColType } from "@/lib/utils";
import {
  bareType,
  DEFAULT_PAGE_SIZE,
  filterRows,
  nextSort,
  PAGE_SIZES,
  pageButtons,
  rowRange,
  textPreview,
  toTSV,
  totalPages,
  type PageSize,
  type Sort,
} from "./tableRules";
import { measureGridText, rowNumberWidth, tableColumnWidths } from "./columnWidths";
import { GapCell, GridTable, ROW_HEIGHT, useGridWindow } from "./gridWindow";
import { CutText, FullValueDialog, KIND_MARKS, SortChevron, SortHeader, ValueCell } from "./ValueCell";

const KIND_CHIP_COLOURS: Record<ColType, string> = {
  number: "bg-amber-500/12 text-amber-700 dark:text-amber-400",
  boolean: "bg-violet-500/12 text-violet-700 dark:text-violet-400",
  datetime: "bg-sky-500/12 text-sky-700 dark:text-sky-400",
  uuid: "bg-pink-500/12 text-pink-700 dark:text-pink-400",
  text: "bg-zinc-500/12 text-zinc-600 dark:text-zinc-400",
};

function KindChip({ kind }: { kind: ColType }) {
  const { label, Icon } = KIND_MARKS[kind];
  const className = KIND_CHIP_COLOURS[kind];
  return (
    <span className={cn("inline-flex shrink-0 items-center gap-0.5 rounded px-1 py-px font-mono text-[10px] font-medium leading-3.5", className)}>
      <Icon className="size-2.5" aria-hidden />
      {label}
    </span>
  );
}

// The first row's number carries an element-timing mark, drawn anew for every answer shown, so the browser's
// timeline tells when each page was painted.
const PAGE_TIMING = { elementtiming: "table-page" } as Record<string, string>;


interface TableViewerProps {
  sessionId: string;
  tableName: string;
  onOpenInChat: (tableName: string) => void;
}

// One table of the open session: its schema and one page of rows, paged and sorted by the backend; filter and
// copy work on the loaded page. Only the answer to the latest request is shown.
export function TableViewer({ sessionId, tableName, onOpenInChat }: TableViewerProps) {
  const [columns, setColumns] = useState<ColumnMeta[]>([]);
  const [rows, setRows] = useState<Row[]>([]);
  const [total, setTotal] = useState(0);
  const [page, setPage] = useState(0);
  const [pageSize, setPageSize] = useState<PageSize>(DEFAULT_PAGE_SIZE);
  const [sort, setSort] = useState<Sort | null>(null);
  const [loading, setLoading] = useState(true);
  const [loaded, setLoaded] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const [selected, setSelected] = useState<number | null>(null);
  const [fullValue, setFullValue] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [reload, setReload] = useState(0);
  // The page and page size of the rows on screen: while a newer page loads, the old rows keep their numbers.
  // `answer` counts the answers shown; `order` is the sort they were read in.
  const [shownAt, setShownAt] = useState({ page: 0, pageSize: DEFAULT_PAGE_SIZE as number, order: "", answer: 0 });
  const latest = useRef(0);
  const recount = useRef(false);

  const pages = totalPages(total, pageSize);
  const current = Math.min(page, pages - 1);
  const firstRow = shownAt.page * shownAt.pageSize;

  useEffect(() => {
    const mine = ++latest.current;
    // Refresh and Retry count the rows again; paging and sorting reuse the backend's count.
    const count = recount.current;
    recount.current = false;
    setLoading(true);
    setError(null);
    Promise.all([
      getTableSchema(sessionId, tableName),
      getTableData(sessionId, tableName, current + 1, pageSize, sort?.column ?? "", sort?.dir ?? "", count),
    ]).then(
      ([cols, data]) => {
        if (mine !== latest.current) return;
        setColumns(cols);
        setRows(data.rows ?? []);
        setTotal(typeof data.totalRows === "number" ? data.totalRows : 0);
        setShownAt((shown) => ({ page: current, pageSize, order: sort ? `${sort.dir} ${sort.column}` : "", answer: shown.answer + 1 }));
        setLoaded(true);
        setLoading(false);
      },
      (err: unknown) => {
        if (mine !== latest.current) return;
        console.error("[TableViewer] fetch failed:", err);
        setError("Failed to fetch data");
        setLoading(false);
      },
    );
  }, [sessionId, tableName, current, pageSize, sort, reload]);

  useEffect(() => {
    if (!copied) return;
    const timer = window.setTimeout(() => setCopied(false), 1500);
    return () => window.clearTimeout(timer);
  }, [copied]);

  const names = useMemo(() => columns.map((c) => c.name), [columns]);
  const kinds = useMemo(() => names.map((n) => inferType(rows.map((r) => r[n]))), [names, rows]);
  const shown = useMemo(() => filterRows(rows, names, filter), [rows, names, filter]);

  // Column widths come from the whole page, so they hold while the rows in view change.
  const widths = useMemo(() => tableColumnWidths(columns, kinds, rows, measureGridText), [columns, kinds, rows]);
  const numberWidth = rowNumberWidth(firstRow + rows.length);
  const scroller = useRef<HTMLDivElement>(null);
  const grid = useGridWindow(scroller, widths, shown.length, numberWidth);
  // Another page or order starts at its first row; a refresh of the same one stays where the user is.
  useLayoutEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
  }, [shownAt.page, shownAt.pageSize, shownAt.order]);

  const goTo = useCallback((p: number) => {
    setPage(p);
    setSelected(null);
  }, []);

  const refetch = useCallback(() => {
    recount.current = true;
    setReload((n) => n + 1);
  }, []);

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(toTSV(rows, names));
      setCopied(true);
    } catch (err) {
      console.error("[TableViewer] copy failed:", err);
    }
  };

  if (error)
    return (
      <div className="flex h-full flex-col items-center justify-center gap-3" role="alert">
        <p className="text-sm text-red-600 dark:text-red-400">{error}</p>
        <Button variant="outline" size="sm" onClick={refetch}>
          Retry
        </Button>
      </div>
    );

  if (!loaded) return <TableSkeleton />;

  const filtering = shown.length !== rows.length;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex shrink-0 items-center gap-2 border-b border-border px-3 py-2">
        <SearchField value={filter} onChange={setFilter} placeholder={`Filter ${tableName}…`} clearable className="w-64 max-w-[40%]" />
        <p className="min-w-0 truncate text-xs text-muted-foreground" aria-label="Table statistics">
          {filtering ? (
            <>
              <span className="font-medium text-foreground">{shown.length.toLocaleString()}</span> filtered · of {total.toLocaleString()} rows
            </>
          ) : (
            <>
              <span className="font-medium text-foreground">{total.toLocaleString()}</span> of {total.toLocaleString()} rows
            </>
          )}{" "}
          · {columns.length} cols
        </p>
        <div className="ml-auto flex items-center gap-1.5">
          <div className="mx-1 h-5 w-px bg-border" aria-hidden />
          <Button variant="ghost" size="xs" onClick={copy} aria-label={copied ? "Copied" : "Copy"}>
            {copied ? <CheckIcon className="size-3.5 text-emerald-600" aria-hidden /> : <CopyIcon className="size-3.5" aria-hidden />}
            {copied ? "Copied" : "Copy"}
          </Button>
          <Button variant="ghost" size="icon-sm" aria-label="Refresh" onClick={refetch}>
            <RefreshCwIcon className={cn("size-3.5", loading && "animate-spin")} aria-hidden />
          </Button>
          <div className="mx-1 h-5 w-px bg-border" aria-hidden />
          <Button size="xs" onClick={() => onOpenInChat(tableName)}>
            <SparklesIcon className="size-3.5" aria-hidden />
            Ask AI
          </Button>
        </div>
      </div>

      <div className="relative min-h-0 flex-1">
        {/* While a newer page loads: a bar over the header and a veil over the rows it will replace. */}
        {loading && (
          <>
            <div className="slow-wait absolute inset-x-0 top-0 z-20 h-0.5 overflow-hidden bg-highlight/15" role="progressbar" aria-label="Loading rows">
              <div className="progress-slide h-full w-1/3 bg-highlight" />
            </div>
            <div className="slow-wait pointer-events-none absolute inset-x-0 bottom-0 top-12 z-10 bg-background/50" aria-hidden />
          </>
        )}
        <div ref={scroller} className="h-full overflow-auto" aria-busy={loading}>
          <GridTable
            grid={grid}
            label={tableName}
            header={(index) => {
              const c = columns[index]!;
              return (
                <HeaderCell
                  key={c.name}
                  column={c}
                  kind={kinds[index]!}
                  sort={sort?.column === c.name ? sort.dir : null}
                  onSort={() => {
                    setSort((s) => nextSort(s, c.name));
                    goTo(0);
                  }}
                />
              );
            }}
          >
            {grid.rows.map(({ index: i }) => {
              const row = shown[i]!;
              const number = firstRow + i + 1;
              return (
                // Keyed by position: a new page reuses the rows in the page and changes only their contents.
                <tr
                  key={i}
                  aria-rowindex={i + 2}
                  aria-selected={selected === number}
                  onClick={() => setSelected((s) => (s === number ? null : number))}
                  style={{ height: ROW_HEIGHT }}
                  className={cn(
                    "cursor-default",
                    selected === number ? "bg-highlight/12" : i % 2 === 1 ? "bg-muted/40" : "",
                    selected !== number && "hover:bg-accent/60",
                  )}
                >
                  <td className="border-b border-border/60 px-3 py-1 text-right font-mono text-[11px] text-muted-foreground tabular-nums">
                    {i === grid.rows[0]!.index ? (
                      <span key={shownAt.answer} className="block" {...PAGE_TIMING}>
                        {number}
                      </span>
                    ) : (
                      number
                    )}
                  </td>
                  {grid.leftGap > 0 && <GapCell />}
                  {grid.columns.map(({ index }) => {
                    const n = names[index]!;
                    return <Cell key={n} value={row[n]} kind={kinds[index]!} onExpand={setFullValue} />;
                  })}
                  {grid.rightGap > 0 && <GapCell />}
                </tr>
              );
            })}
          </GridTable>
          {shown.length === 0 && (
            <p className="px-4 py-10 text-center text-[13px] text-muted-foreground">
              {filter.trim() !== "" ? `No rows match "${filter}"` : "No rows in this table"}
            </p>
          )}
        </div>
      </div>

      <div className="flex shrink-0 flex-wrap items-center gap-3 border-t border-border px-3 py-2 text-xs text-muted-foreground">
        <span className="tabular-nums">{rowRange(firstRow, shownAt.pageSize, total)}</span>
        {loading && (
          <span className="slow-wait flex items-center gap-1.5" role="status">
            <Spinner className="size-3" />
            Loading rows…
          </span>
        )}
        <div role="group" aria-label="Rows per page" className="flex overflow-hidden rounded-md border border-border">
          {PAGE_SIZES.map((size) => (
            <button
              key={size}
              type="button"
              aria-pressed={size === pageSize}
              aria-label={`${size} rows per page`}
              onClick={() => {
                setPageSize(size);
                goTo(0);
              }}
              className={cn(
                "h-6 px-2 font-mono text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-inset focus-visible:ring-ring/50 [&:not(:first-child)]:border-l [&:not(:first-child)]:border-border",
                size === pageSize ? "bg-primary text-primary-foreground" : "hover:bg-accent hover:text-foreground",
              )}
            >
              {size}
            </button>
          ))}
        </div>
        <nav aria-label="Pages" className="ml-auto flex items-center gap-0.5">
          <PageButton label="First page" disabled={current === 0} onClick={() => goTo(0)}>
            «
          </PageButton>
          <PageButton label="Previous page" disabled={current === 0} onClick={() => goTo(current - 1)}>
            <ChevronLeftIcon className="size-3.5" aria-hidden />
          </PageButton>
          {pageButtons(current + 1, pages).map((p) => (
            <PageButton key={p} label={`Page ${p}`} current={p === current + 1} onClick={() => goTo(p - 1)}>
              {p}
            </PageButton>
          ))}
          <PageButton label="Next page" disabled={current >= pages - 1} onClick={() => goTo(current + 1)}>
            <ChevronRightIcon className="size-3.5" aria-hidden />
          </PageButton>
          <PageButton label="Last page" disabled={current >= pages - 1} onClick={() => goTo(pages - 1)}>
            »
          </PageButton>
        </nav>
      </div>

      <FullValueDialog value={fullValue} onClose={() => setFullValue(null)} />
    </div>
  );
}

function PageButton({
  label,
  current = false,
  disabled = false,
  onClick,
  children,
}: {
  label: string;
  current?: boolean;
  disabled?: boolean;
  onClick: () => void;
  children: React.ReactNode;
}) {
  return (
    <button
      type="button"
      aria-label={label}
      aria-current={current ? "page" : undefined}
      disabled={disabled}
      onClick={onClick}
      className={cn(
        "flex h-6 min-w-6 items-center justify-center rounded px-1.5 font-mono text-[11px] outline-none focus-visible:ring-2 focus-visible:ring-ring/50 disabled:opacity-40",
        current ? "bg-primary text-primary-foreground" : "hover:bg-accent hover:text-foreground",
      )}
    >
      {children}
    </button>
  );
}

function HeaderCell({ column, kind, sort, onSort }: { column: ColumnMeta; kind: ColType; sort: "asc" | "desc" | null; onSort: () => void }) {
  const numeric = kind === "number";
  return (
    <SortHeader sort={sort} onSort={onSort} className={cn("min-w-24 flex-col gap-0.5", numeric ? "items-end text-right" : "items-start text-left")}>
      <span className="flex items-center gap-1.5">
        {!numeric && <KindChip kind={kind} />}
        <span className="font-mono text-[12.5px] font-semibold text-foreground">{column.name}</span>
        {column.isPrimaryKey && <span className="text-[9px] font-bold text-amber-600 dark:text-amber-400">PK</span>}
        {numeric && <KindChip kind={kind} />}
        <SortChevron sort={sort} />
      </span>
      <span className="font-mono text-[10.5px] text-muted-foreground">{bareType(column.type)}</span>
    </SortHeader>
  );
}

const Cell = memo(function Cell({ value, kind, onExpand }: { value: CellValue | undefined; kind: ColType; onExpand: (text: string) => void }) {
  return (
    <ValueCell
      value={value}
      kind={kind}
      text={(text) => {
        const preview = textPreview(text);
        if (preview === null) return text;
        return (
          <CutText preview={preview} text={text} onExpand={onExpand} />
        );
      }}
    />
  );
});

function TableSkeleton() {
  return (
    <div className="flex h-full animate-pulse flex-col gap-3 p-3" role="status" aria-label="Loading table">
      <div className="flex gap-2">
        <div className="h-8 w-64 rounded-md bg-muted" />
        <div className="ml-auto h-8 w-16 rounded-md bg-muted" />
        <div className="h-8 w-16 rounded-md bg-muted" />
        <div className="h-8 w-16 rounded-md bg-muted" />
      </div>
      <div className="h-9 rounded-md bg-muted" />
      {Array.from({ length: 12 }, (_, i) => (
        <div key={i} className="h-6 rounded bg-muted/60" />
      ))}
    </div>
  );
}
