import {
  BookmarkIcon,
  CalendarIcon,
  ChevronRightIcon,
  HashIcon,
  KeyRoundIcon,
  MessageSquareIcon,
  PlugZapIcon,
  RefreshCwIcon,
  SparklesIcon,
  TableIcon,
  ToggleLeftIcon,
  Trash2Icon,
  TypeIcon,
} from "lucide-react";
import { memo, useEffect, useState } from "react";
import { engineDisplayName } from "@/components/connections/connectionRules";
import { EnvPill } from "@/components/connections/EnvPill";
import { bareType } from "@/components/table/tableRules";
import { SearchField } from "@/components/ui/search-field";
import { Spinner } from "@/components/ui/spinner";
import { Tooltip } from "@/components/ui/tooltip";
import type { SessionStatus } from "@/hooks/useSession";
import { getTableSchema, listTables } from "@/lib/bridge";
import { getEnvLabel } from "@/lib/envLabels";
import type { ColumnMeta, Connection, SavedQuery } from "@/lib/types";
import { cn } from "@/lib/utils";
import { columnIconKind, matchesSearch, SEARCH_PLACEHOLDERS, type ColumnIconKind, type SidebarTab } from "./sidebarRules";

export interface SessionEntry {
  id: string;
  label: string;
}

interface SidebarProps {
  connection: Connection;
  sessionId: string | null;
  status: SessionStatus;
  sessions: SessionEntry[];
  openTabIds: ReadonlySet<string>;
  activeTabId: string | null;
  savedQueries: SavedQuery[];
  onTablesLoaded: (tables: string[]) => void;
  onOpenTable: (table: string) => void;
  onOpenSession: (id: string) => void;
  onDeleteSession: (id: string) => void;
  onRunSaved: (query: SavedQuery) => void;
  onDeleteSaved: (query: SavedQuery) => void;
  onReconnect: () => void;
  onDisconnect: () => void;
}

const TABS: { id: SidebarTab; label: string; Icon: typeof TableIcon }[] = [
  { id: "history", label: "History", Icon: MessageSquareIcon },
  { id: "schema", label: "Schema", Icon: TableIcon },
  { id: "saved", label: "Saved", Icon: BookmarkIcon },
];

const STATUS_DOT: Record<SessionStatus, string> = {
  connecting: "bg-amber-500 animate-pulse",
  connected: "bg-emerald-500",
  error: "bg-red-500",
  disconnected: "bg-zinc-400",
};

const STATUS_TEXT: Record<SessionStatus, string> = {
  connecting: "Connecting",
  connected: "Connected",
  error: "Connection failed",
  disconnected: "Disconnected",
};

export function Sidebar(props: SidebarProps) {
  const { connection, sessionId, status, onTablesLoaded } = props;
  const [tab, setTab] = useState<SidebarTab>("history");
  const [search, setSearch] = useState("");
  const [tables, setTables] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState<string | null>(null);

  // The table names, loaded again for every new session id (also after each reconnect).
  useEffect(() => {
    if (!sessionId) return;
    let current = true;
    setLoading(true);
    setError(null);
    listTables(sessionId).then(
      (names) => {
        if (!current) return;
        setTables(names);
        setLoading(false);
        onTablesLoaded(names);
      },
      (err: unknown) => {
        if (!current) return;
        console.error("[Sidebar] ListTables failed:", err);
        setError("Failed to fetch tables");
        setLoading(false);
      },
    );
    return () => {
      current = false;
    };
  }, [sessionId, onTablesLoaded]);

  const env = getEnvLabel(connection);

  return (
    <aside className="flex h-full min-w-0 flex-col overflow-hidden rounded-lg border border-border bg-card" aria-label="Sidebar">
      <div role="tablist" aria-label="Sidebar sections" className="flex shrink-0 gap-1 border-b border-border p-1.5">
        {TABS.map(({ id, label, Icon }) => (
          <Tooltip key={id} content={label}>
            <button
              type="button"
              role="tab"
              aria-selected={tab === id}
              aria-label={label}
              onClick={() => setTab(id)}
              className={cn(
                "flex h-7 flex-1 items-center justify-center rounded-md text-muted-foreground outline-none transition-colors",
                "hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50",
                tab === id && "bg-accent text-foreground",
              )}
            >
              <Icon className="size-4" aria-hidden />
            </button>
          </Tooltip>
        ))}
      </div>
      <SearchField value={search} onChange={setSearch} placeholder={SEARCH_PLACEHOLDERS[tab]} className="shrink-0 px-2 pt-2 [&>svg]:left-4.5 [&>svg]:mt-1" />
      <div role="tabpanel" aria-label={TABS.find((t) => t.id === tab)!.label} className="min-h-0 flex-1 overflow-y-auto p-1.5">
        {tab === "history" && <HistoryList {...props} search={search} />}
        {tab === "schema" && (
          <SchemaList tables={tables} loading={loading} error={error} search={search} sessionId={sessionId} onOpenTable={props.onOpenTable} />
        )}
        {tab === "saved" && <SavedList {...props} search={search} />}
      </div>
      <div className="shrink-0 border-t border-border px-3 py-2">
        <div className="flex items-center gap-1">
          <span className="min-w-0 flex-1 truncate text-[13px] font-semibold" title={connection.name}>
            {connection.name}
          </span>
          <Tooltip content="Refresh connection">
            <button type="button" aria-label="Refresh connection" onClick={props.onReconnect} className={iconButton}>
              <RefreshCwIcon className="size-3.5" aria-hidden />
            </button>
          </Tooltip>
          <Tooltip content="Disconnect">
            <button type="button" aria-label="Disconnect" onClick={props.onDisconnect} className={iconButton}>
              <PlugZapIcon className="size-3.5" aria-hidden />
            </button>
          </Tooltip>
        </div>
        <div className="mt-1 flex items-center gap-1.5 text-xs text-muted-foreground">
          <span className={cn("size-2 rounded-full", STATUS_DOT[status])} role="img" aria-label={STATUS_TEXT[status]} />
          <span>{engineDisplayName(connection.type)}</span>
          {env && <EnvPill label={env} />}
        </div>
      </div>
    </aside>
  );
}

const iconButton =
  "flex size-6 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50";

function Empty({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="px-2 py-6 text-center">
      <p className="text-[13px] text-muted-foreground">{title}</p>
      {hint && <p className="mt-1 text-xs text-muted-foreground/80">{hint}</p>}
    </div>
  );
}

function HistoryList({
  sessions,
  search,
  openTabIds,
  activeTabId,
  onOpenSession,
  onDeleteSession,
}: SidebarProps & { search: string }) {
  if (sessions.length === 0) return <Empty title="No sessions yet" />;
  const shown = sessions.filter((s) => matchesSearch(search, s.label));
  return (
    <ul className="flex flex-col gap-0.5" aria-label="Chat sessions">
      {shown.map((s) => (
        <li key={s.id} className={cn("group flex items-center rounded-md", s.id === activeTabId ? "bg-background shadow-xs ring-1 ring-border" : "hover:bg-accent")}>
          <button type="button" onClick={() => onOpenSession(s.id)} className="flex min-w-0 flex-1 items-center gap-2 px-2 py-1.5 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring/50 rounded-md">
            <SparklesIcon className={cn("size-3.5 shrink-0", openTabIds.has(s.id) ? "text-highlight" : "text-muted-foreground/60")} aria-hidden />
            <span className="truncate">{s.label}</span>
          </button>
          <Tooltip content="Delete session">
            <button type="button" aria-label={`Delete session ${s.label}`} onClick={() => onDeleteSession(s.id)} className={cn(iconButton, "mr-1 opacity-0 group-hover:opacity-100 focus-visible:opacity-100")}>
              <Trash2Icon className="size-3.5" aria-hidden />
            </button>
          </Tooltip>
        </li>
      ))}
    </ul>
  );
}

function SavedList({ savedQueries, search, onRunSaved, onDeleteSaved }: SidebarProps & { search: string }) {
  if (savedQueries.length === 0) return <Empty title="No saved queries" hint="Run a query and click Save to keep it here." />;
  const shown = savedQueries.filter((q) => matchesSearch(search, q.label, q.sql));
  return (
    <ul className="flex flex-col gap-0.5" aria-label="Saved queries">
      {shown.map((q) => (
        <li key={q.id} className="group flex items-center rounded-md hover:bg-accent">
          <Tooltip content={<span className="font-mono whitespace-pre-wrap">{q.sql}</span>} side="right">
            <button type="button" onClick={() => onRunSaved(q)} className="flex min-w-0 flex-1 items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring/50">
              <BookmarkIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
              <span className="truncate">{q.label}</span>
            </button>
          </Tooltip>
          <Tooltip content="Delete saved query">
            <button type="button" aria-label={`Delete saved query ${q.label}`} onClick={() => onDeleteSaved(q)} className={cn(iconButton, "mr-1 opacity-0 group-hover:opacity-100 focus-visible:opacity-100")}>
              <Trash2Icon className="size-3.5" aria-hidden />
            </button>
          </Tooltip>
        </li>
      ))}
    </ul>
  );
}

function SchemaList({
  tables,
  loading,
  error,
  search,
  sessionId,
  onOpenTable,
}: {
  tables: string[];
  loading: boolean;
  error: string | null;
  search: string;
  sessionId: string | null;
  onOpenTable: (table: string) => void;
}) {
  // Columns loaded per table, kept for later expansions within this session.
  const [expanded, setExpanded] = useState<ReadonlySet<string>>(new Set());
  const [columns, setColumns] = useState<ReadonlyMap<string, ColumnMeta[] | "loading">>(new Map());

  useEffect(() => {
    setExpanded(new Set());
    setColumns(new Map());
  }, [sessionId]);

  if (loading)
    return (
      <div className="flex justify-center py-6" role="status" aria-label="Loading tables">
        <Spinner className="text-muted-foreground" />
      </div>
    );
  if (error) return <p className="px-2 py-6 text-center text-[13px] text-red-600 dark:text-red-400">{error}</p>;
  if (tables.length === 0)
    return <Empty title="No tables found" hint="Check that the correct database name is specified in your connection settings." />;
  const shown = tables.filter((t) => matchesSearch(search, t));
  if (shown.length === 0) return <Empty title="No tables match your search" />;

  const toggle = (table: string) => {
    const next = new Set(expanded);
    if (next.has(table)) next.delete(table);
    else {
      next.add(table);
      if (!columns.has(table) && sessionId) {
        setColumns((m) => new Map(m).set(table, "loading"));
        getTableSchema(sessionId, table).then(
          (cols) => setColumns((m) => new Map(m).set(table, cols)),
          (err: unknown) => {
            console.error("[Sidebar] GetTableSchema failed:", err);
            setColumns((m) => new Map(m).set(table, []));
          },
        );
      }
    }
    setExpanded(next);
  };

  return (
    <ul className="flex flex-col" aria-label="Tables">
      {shown.map((t) => (
        <TableRow key={t} table={t} open={expanded.has(t)} columns={columns.get(t)} onToggle={toggle} onOpen={onOpenTable} />
      ))}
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
  columns: ColumnMeta[] | "loading" | undefined;
  onToggle: (table: string) => void;
  onOpen: (table: string) => void;
}) {
  return (
    // Rows off screen skip layout and paint, so a schema of thousands of tables stays quick to filter.
    <li className="[content-visibility:auto] [contain-intrinsic-size:auto_30px]">
      <div className="group flex items-center rounded-md hover:bg-accent">
        <button
          type="button"
          aria-label={`${open ? "Collapse" : "Expand"} ${table}`}
          aria-expanded={open}
          onClick={() => onToggle(table)}
          className="ml-0.5 flex size-6 shrink-0 items-center justify-center rounded text-muted-foreground outline-none hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <ChevronRightIcon className={cn("size-3.5 transition-transform", open && "rotate-90")} aria-hidden />
        </button>
        <button
          type="button"
          onClick={() => onOpen(table)}
          className="flex min-w-0 flex-1 items-center gap-2 rounded-md py-1.5 pr-2 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <TableIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
          <span className="truncate font-mono text-[12.5px]">{table}</span>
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
    </li>
  );
});

function ColumnIcon({ kind }: { kind: ColumnIconKind }) {
  const Icon = { number: HashIcon, text: TypeIcon, boolean: ToggleLeftIcon, datetime: CalendarIcon }[kind];
  return <Icon className="size-3 shrink-0 text-muted-foreground" aria-hidden />;
}
