// The window both grids draw through. A page of at most WHOLE_PAGE_CELLS cells is drawn whole: small results
// scroll without any redrawing, and find-in-page sees every row. A bigger one draws only the rows and columns in
// view (and a few beyond), with gaps of the right size around them, so a wide page of long values costs no more
// than the part of it on screen. The columns have fixed widths (see columnWidths.ts), so they cannot jump while
// the rows in view change.
import { defaultRangeExtractor, useVirtualizer, type Range, type Virtualizer } from "@tanstack/react-virtual";
import { useCallback, useMemo, useRef, useState, type FocusEvent, type ReactNode, type RefObject } from "react";
import { MIN_COLUMN_WIDTH } from "./columnWidths";

export const WHOLE_PAGE_CELLS = 500;
export const ROW_HEIGHT = 29;
const ROW_OVERSCAN = 10;
const COLUMN_OVERSCAN = 2;

export interface GridWindow {
  // Indexes of the columns and rows to draw, in order, with the columns' widths.
  columns: readonly { index: number; size: number }[];
  rows: readonly { index: number }[];
  // The room of the columns and rows left out, around the drawn ones (all 0 for a page drawn whole).
  leftGap: number;
  rightGap: number;
  topGap: number;
  bottomGap: number;
  // How many cells a row of the drawn part holds, gap cells included.
  span: number;
  rowCount: number;
  numberWidth: number;
  tableWidth: number;
  // For the table element: keeps the focused cell and the ones the keyboard reaches next drawn.
  onFocus: (e: FocusEvent<HTMLElement>) => void;
}

// The focused cell's column and row (-1: the header row), and the neighbours Tab and Shift+Tab go to next: a
// window that follows only the scroll position could drop the next one before the key arrives.
interface Focused {
  column: number;
  row: number;
}

// A range extractor that stretches the window over `extra` indexes lying just beyond it, so it stays one
// unbroken run (the gaps stand only before and after it). A focused cell far outside the view is let go.
function keeping(extra: number[]) {
  return (range: Range) => {
    const drawn = defaultRangeExtractor(range);
    if (drawn.length === 0) return drawn;
    let lo = drawn[0]!;
    let hi = drawn.at(-1)!;
    for (const i of extra) {
      if (i < 0 || i >= range.count || i < lo - 3 || i > hi + 3) continue;
      lo = Math.min(lo, i);
      hi = Math.max(hi, i);
    }
    return Array.from({ length: hi - lo + 1 }, (_, k) => lo + k);
  };
}

const NO_GAPS = { leftGap: 0, rightGap: 0, topGap: 0, bottomGap: 0 };

export function useGridWindow(
  scroller: RefObject<HTMLDivElement | null>,
  widths: readonly number[],
  rowCount: number,
  numberWidth: number,
): GridWindow {
  const whole = rowCount * widths.length <= WHOLE_PAGE_CELLS;
  const [focused, setFocused] = useState<Focused | null>(null);
  const keepColumns = useMemo(() => keeping(focused ? [focused.column - 1, focused.column, focused.column + 1, focused.column + 2] : []), [focused]);
  const keepRows = useMemo(() => keeping(focused && focused.row >= 0 ? [focused.row - 1, focused.row, focused.row + 1] : []), [focused]);
  // A new function per set of widths makes the window lay its columns out again in the same render.
  const columnKey = useCallback((i: number) => i, [widths]);
  const columnWindow = useVirtualizer({
    horizontal: true,
    count: widths.length,
    getScrollElement: () => scroller.current,
    estimateSize: (i) => widths[i] ?? MIN_COLUMN_WIDTH,
    getItemKey: columnKey,
    paddingStart: numberWidth,
    overscan: COLUMN_OVERSCAN,
    rangeExtractor: keepColumns,
    enabled: !whole,
  });
  const rowWindow = useVirtualizer({
    count: rowCount,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_HEIGHT,
    overscan: ROW_OVERSCAN,
    rangeExtractor: keepRows,
    enabled: !whole,
  });
  // The same arrays from render to render while nothing changes, so rows drawn with them can be memoised.
  const allColumns = useMemo(() => widths.map((size, index) => ({ index, size })), [widths]);
  const allRows = useMemo(() => Array.from({ length: rowCount }, (_, index) => ({ index })), [rowCount]);
  const columns = whole ? allColumns : columnWindow.getVirtualItems();
  const rows = whole ? allRows : rowWindow.getVirtualItems();
  const gaps = whole ? NO_GAPS : windowGaps(columnWindow, rowWindow, numberWidth);
  // Read by the focus handler, which the table keeps from render to render.
  const drawn = useRef({ columns, leftGap: gaps.leftGap > 0 });
  drawn.current = { columns, leftGap: gaps.leftGap > 0 };
  const onFocus = useCallback((e: FocusEvent<HTMLElement>) => {
    const cell = (e.target as HTMLElement).closest("td, th") as HTMLTableCellElement | null;
    const row = cell?.parentElement as HTMLTableRowElement | null;
    if (!cell || !row) return;
    // The first cell holds the row number, then may come the left gap.
    const at = cell.cellIndex - 1 - (drawn.current.leftGap ? 1 : 0);
    const column = drawn.current.columns[at]?.index;
    const rowIndex = Number(row.getAttribute("aria-rowindex")) - 2;
    if (column === undefined || Number.isNaN(rowIndex)) return;
    setFocused((f) => (f && f.column === column && f.row === rowIndex ? f : { column, row: rowIndex }));
  }, []);
  return {
    columns,
    rows,
    ...gaps,
    span: columns.length + 1 + (gaps.leftGap > 0 ? 1 : 0) + (gaps.rightGap > 0 ? 1 : 0),
    rowCount,
    numberWidth,
    tableWidth: numberWidth + widths.reduce((sum, w) => sum + w, 0),
    onFocus,
  };
}

function windowGaps(columns: Virtualizer<HTMLDivElement, Element>, rows: Virtualizer<HTMLDivElement, Element>, numberWidth: number) {
  const drawnColumns = columns.getVirtualItems();
  const drawnRows = rows.getVirtualItems();
  return {
    leftGap: drawnColumns.length > 0 ? drawnColumns[0]!.start - numberWidth : 0,
    rightGap: drawnColumns.length > 0 ? columns.getTotalSize() - drawnColumns.at(-1)!.end : 0,
    topGap: drawnRows.length > 0 ? drawnRows[0]!.start : 0,
    bottomGap: drawnRows.length > 0 ? rows.getTotalSize() - drawnRows.at(-1)!.end : 0,
  };
}

// The table both grids draw: fixed column widths, the header row ("#", then `header(index)` for each drawn
// column) that stays in view, and the drawn rows (`children`) between the gaps of the rows left out.
export function GridTable({
  grid,
  label,
  header,
  children,
}: {
  grid: GridWindow;
  label: string;
  header: (index: number) => ReactNode;
  children: ReactNode;
}) {
  return (
    <table
      className="min-w-full table-fixed border-separate border-spacing-0 text-[13px]"
      style={{ width: grid.tableWidth }}
      aria-label={label}
      aria-rowcount={grid.rowCount + 1}
      onFocus={grid.onFocus}
    >
      <colgroup>
        <col style={{ width: grid.numberWidth }} />
        {grid.leftGap > 0 && <col style={{ width: grid.leftGap }} />}
        {grid.columns.map((c) => (
          <col key={c.index} style={{ width: c.size }} />
        ))}
        {grid.rightGap > 0 && <col style={{ width: grid.rightGap }} />}
      </colgroup>
      <thead className="sticky top-0 z-10 bg-card">
        <tr aria-rowindex={1}>
          <th scope="col" className="border-b border-border px-3 py-1.5 text-right font-mono text-[11px] font-medium text-muted-foreground">
            #
          </th>
          {grid.leftGap > 0 && <GapCell header />}
          {grid.columns.map(({ index }) => header(index))}
          {grid.rightGap > 0 && <GapCell header />}
        </tr>
      </thead>
      <tbody>
        <GapRow height={grid.topGap} span={grid.span} />
        {children}
        <GapRow height={grid.bottomGap} span={grid.span} />
      </tbody>
    </table>
  );
}

// The room of the columns left out of the window, on either side of the drawn ones.
export function GapCell({ header = false }: { header?: boolean }) {
  const Tag = header ? "th" : "td";
  return <Tag aria-hidden className="border-b border-border/60 p-0" />;
}

// The room of the rows left out of the window, above or below the drawn ones.
function GapRow({ height, span }: { height: number; span: number }) {
  if (height <= 0) return null;
  return (
    <tr aria-hidden>
      <td colSpan={span} className="p-0" style={{ height }} />
    </tr>
  );
}
