import { BookmarkIcon, MessageSquareIcon, PlugZapIcon, RefreshCwIcon, SparklesIcon, TableIcon, Trash2Icon } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { engineDisplayName } from "@/components/connections/connectionRules";
import { EnvPill } from "@/components/connections/EnvPill";
import { SearchField } from "@/components/ui/search-field";
import { Tooltip } from "@/components/ui/tooltip";
import type { SessionStatus } from "@/hooks/useSession";
import { listTables } from "@/lib/bridge";
import { getEnvLabel } from "@/lib/envLabels";
import type { Connection, SavedQuery } from "@/lib/types";
import { cn } from "@/lib/utils";
import { EmptyNote } from "./EmptyNote";
import { SchemaList } from "./SchemaList";
import { matchesSearch, SEARCH_PLACEHOLDERS, type SidebarTab } from "./sidebarRules";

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
  const panel = useRef<HTMLDivElement>(null);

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
      <div ref={panel} role="tabpanel" aria-label={TABS.find((t) => t.id === tab)!.label} className="min-h-0 flex-1 overflow-y-auto p-1.5">
        {tab === "history" && <HistoryList {...props} search={search} />}
        {tab === "schema" && (
          <SchemaList tables={tables} loading={loading} error={error} search={search} sessionId={sessionId} onOpenTable={props.onOpenTable} scrollRef={panel} />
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

function HistoryList({
  sessions,
  search,
  openTabIds,
  activeTabId,
  onOpenSession,
  onDeleteSession,
}: SidebarProps & { search: string }) {
  if (sessions.length === 0) return <EmptyNote title="No sessions yet" />;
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
  if (savedQueries.length === 0) return <EmptyNote title="No saved queries" hint="Run a query and click Save to keep it here." />;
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
