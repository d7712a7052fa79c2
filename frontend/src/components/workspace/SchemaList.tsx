import { defaultRangeExtractor, useVirtualizer, type Range } from "@tanstack/react-virtual";
import { CalendarIcon, ChevronRightIcon, HashIcon, KeyRoundIcon, TableIcon, ToggleLeftIcon, TypeIcon } from "lucide-react";
import { memo, useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type RefObject } from "react";
import { bareType } from "@/components/table/tableRules";
import { Spinner } from "@/components/ui/spinner";
import { getTableSchema } from "@/lib/bridge";
import type { ColumnMeta } from "@/lib/types";
import { cn } from "@/lib/utils";
import { EmptyNote } from "./EmptyNote";
import { columnIconKind, listKeyTarget, matchesSearch, type ColumnIconKind } from "./sidebarRules";

type LoadedColumns = ColumnMeta[] | "loading";

// The Schema tab: the session's tables, filtered by the sidebar's search; a row opens its table, its chevron
// shows the columns (loaded once per session).
export function SchemaList({
  tables,
  loading,
  error,
  search,
  sessionId,
  onOpenTable,
  scrollRef,
}: {
  tables: string[];
  loading: boolean;
  error: string | null;
  search: string;
  sessionId: string | null;
  onOpenTable: (table: string) => void;
  scrollRef: RefObject<HTMLElement | null>;
}) {
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [columns, setColumns] = useState<ReadonlyMap<string, LoadedColumns>>(new Map());

  useEffect(() => {
    setExpanded(new Set());
    setColumns(new Map());
  }, [sessionId]);

  const shown = useMemo(() => tables.filter((t) => matchesSearch(search, t)), [tables, search]);

  // The columns already asked for, read by the toggle without waiting for a render; the session they belong to.
  const asked = useRef(columns);
  asked.current = columns;
  const session = useRef(sessionId);
  session.current = sessionId;

  const toggle = useCallback(
    (table: string) => {
      setExpanded((current) => {
        const next = new Set(current);
        if (next.has(table)) next.delete(table);
        else next.add(table);
        return next;
      });
      if (!sessionId || asked.current.has(table)) return;
      asked.current = new Map(asked.current).set(table, "loading");
      setColumns((m) => new Map(m).set(table, "loading"));
      const keep = (cols: ColumnMeta[]) => {
        if (session.current === sessionId) setColumns((m) => new Map(m).set(table, cols));
      };
      getTableSchema(sessionId, table).then(keep, (err: unknown) => {
        console.error("[Sidebar] GetTableSchema failed:", err);
        keep([]);
      });
    },
    [sessionId],
  );

  if (loading)
    return (
      <div className="flex justify-center py-6" role="status" aria-label="Loading tables">
        <Spinner className="text-muted-foreground" />
      </div>
    );
  if (error) return <p className="px-2 py-6 text-center text-[13px] text-red-600 dark:text-red-400">{error}</p>;
  if (tables.length === 0)
    return <EmptyNote title="No tables found" hint="Check that the correct database name is specified in your connection settings." />;
  if (shown.length === 0) return <EmptyNote title="No tables match your search" />;
  return <WindowedTables tables={shown} expanded={expanded} columns={columns} onToggle={toggle} onOpen={onOpenTable} scrollRef={scrollRef} />;
}

const ROW_HEIGHT = 30;
// An element-timing mark on each row's name, so the browser's timeline tells when the list was painted.
const ROW_TIMING = { elementtiming: "schema-row" } as Record<string, string>;

// Only the rows in view (and a few around them) are in the page, so a schema of thousands of tables opens
// and filters at once. The row holding the keyboard focus always stays, so scrolling never drops the focus;
// the arrow keys, Home and End move between rows.
function WindowedTables({
  tables,
  expanded,
  columns,
  onToggle,
  onOpen,
  scrollRef,
}: {
  tables: string[];
  expanded: ReadonlySet<string>;
  columns: ReadonlyMap<string, LoadedColumns>;
  onToggle: (table: string) => void;
  onOpen: (table: string) => void;
  scrollRef: RefObject<HTMLElement | null>;
}) {
  const listRef = useRef<HTMLUListElement>(null);
  const focused = useRef<number | null>(null);
  const [offset, setOffset] = useState(0);

  // Where the list begins inside the scrolling panel (its padding).
  useLayoutEffect(() => {
    const list = listRef.current;
    const scroller = scrollRef.current;
    if (!list || !scroller) return;
    setOffset(list.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop);
  }, [scrollRef]);

  const rangeExtractor = useCallback((range: Range) => {
    const indexes = defaultRangeExtractor(range);
    const keep = focused.current;
    if (keep !== null && keep < range.count && !indexes.includes(keep)) {
      indexes.push(keep);
      indexes.sort((a, b) => a - b);
    }
    return indexes;
  }, []);

  const virtualizer = useVirtualizer({
    count: tables.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: 10,
    scrollMargin: offset,
    getItemKey: (i) => tables[i]!,
    rangeExtractor,
  });

  // The filter changed the rows under the focus: forget it rather than keep a stranger row alive.
  useEffect(() => {
    focused.current = null;
  }, [tables]);

  const onKeyDown = (e: KeyboardEvent<HTMLUListElement>) => {
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    const item = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
    const part = (e.target as HTMLElement).dataset.part;
    if (!item || !part) return;
    const target = listKeyTarget(e.key, Number(item.dataset.index), tables.length);
    if (target === null) return;
    e.preventDefault();
    focused.current = target;
    virtualizer.scrollToIndex(target, { align: "auto" });
    // The row is drawn on the next frame if it was out of view.
    const focusRow = (tries: number) => {
      const button = listRef.current?.querySelector<HTMLElement>(`[data-index="${target}"] [data-part="${part}"]`);
      if (button) button.focus();
      else if (tries > 0) requestAnimationFrame(() => focusRow(tries - 1));
    };
    focusRow(5);
  };

  return (
    <ul
      ref={listRef}
      aria-label="Tables"
      onKeyDown={onKeyDown}
      onFocus={(e) => {
        const item = (e.target as HTMLElement).closest<HTMLElement>("[data-index]");
        if (item) focused.current = Number(item.dataset.index);
      }}
      onBlur={(e) => {
        if (!e.currentTarget.contains(e.relatedTarget as Node | null)) focused.current = null;
      }}
      className="relative"
      style={{ height: virtualizer.getTotalSize() }}
    >
      {virtualizer.getVirtualItems().map((item) => {
        const table = tables[item.index]!;
        return (
          <li
            key={item.key}
            ref={virtualizer.measureElement}
            data-index={item.index}
            aria-setsize={tables.length}
            aria-posinset={item.index + 1}
            className="absolute left-0 top-0 w-full"
            style={{ transform: `translateY(${item.start - virtualizer.options.scrollMargin}px)` }}
          >
            <TableRow table={table} open={expanded.has(table)} columns={columns.get(table)} onToggle={onToggle} onOpen={onOpen} />
          </li>
        );
      })}
    </ul>
  );
}

const TableRow = memo(function TableRow({
  table,
  open,
  columns,
  onToggle,
  onOpen,
}: {
  table: string;
  open: boolean;
  columns: LoadedColumns | undefined;
  onToggle: (table: string) => void;
  onOpen: (table: string) => void;
}) {
  return (
    <>
      <div className="group flex items-center rounded-md hover:bg-accent">
        <button
          type="button"
          data-part="toggle"
          aria-label={`${open ? "Collapse" : "Expand"} ${table}`}
          aria-expanded={open}
          onClick={() => onToggle(table)}
          className="ml-0.5 flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <ChevronRightIcon className={cn("size-3.5 transition-transform", open && "rotate-90")} aria-hidden />
        </button>
        <button
          type="button"
          data-part="open"
          onClick={() => onOpen(table)}
          className="flex min-w-0 flex-1 items-center gap-2 rounded-md py-1.5 pr-2 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <TableIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
          <span className="truncate font-mono text-[12.5px]" {...ROW_TIMING}>
            {table}
          </span>
        </button>
      </div>
      {open && (
        <div className="mb-1 ml-[26px] border-l border-border pl-2" aria-label={`Columns of ${table}`} role="group">
          {columns === "loading" || columns === undefined ? (
            <div className="py-1.5" role="status" aria-label="Loading columns">
              <Spinner className="size-3.5 text-muted-foreground" />
            </div>
          ) : columns.length === 0 ? (
            <p className="py-1 text-xs text-muted-foreground">No columns</p>
          ) : (
            <ul>
              {columns.map((c) => (
                <li key={c.name} className="flex items-center gap-1.5 py-0.5 pr-2 text-xs">
                  {c.isPrimaryKey ? (
                    <KeyRoundIcon className="size-3 shrink-0 text-amber-500" aria-label="Primary key" />
                  ) : (
                    <ColumnIcon kind={columnIconKind(c.type)} />
                  )}
                  <span className="truncate font-mono">{c.name}</span>
                  <span className="ml-auto shrink-0 truncate pl-2 font-mono text-[11px] text-muted-foreground">{bareType(c.type)}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </>
  );
});

function ColumnIcon({ kind }: { kind: ColumnIconKind }) {
  const Icon = { number: HashIcon, text: TypeIcon, boolean: ToggleLeftIcon, datetime: CalendarIcon }[kind];
  return <Icon className="size-3 shrink-0 text-muted-foreground" aria-hidden />;
}
