import { CheckIcon, ChevronDownIcon, DatabaseIcon, HomeIcon, PanelLeftIcon, PlusIcon, SettingsIcon } from "lucide-react";
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { Panel, PanelGroup, PanelResizeHandle, type ImperativePanelHandle } from "react-resizable-panels";
import { Sidebar, type SessionEntry } from "@/components/workspace/Sidebar";
import { TabBar } from "@/components/workspace/TabBar";
import { TableViewer } from "@/components/table/TableViewer";
import { QueryResultViewer } from "@/components/table/QueryResultViewer";
import { Chat, type ChatRef } from "@/components/chat/Chat";
import { isReadStatement } from "@/components/workspace/queryRules";
import {
  activate,
  activeTab,
  appendTab,
  applyCloseMenu,
  closeTab,
  EMPTY_TABS,
  neighbourTabId,
  nthTabId,
  openTable,
  relabel,
  replaceResult,
  shortLabel,
  type AppTab,
  type CloseMenuAction,
  type TabState,
} from "@/components/workspace/tabRules";
import {
  AlertDialog,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogTitle,
  AlertDialogAction,
} from "@/components/ui/alert-dialog";
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from "@/components/ui/dropdown-menu";
import { Spinner } from "@/components/ui/spinner";
import { toast } from "@/components/ui/toaster";
import { Tooltip } from "@/components/ui/tooltip";
import { workspaceShortcuts } from "@/hooks/shortcutRules";
import { useKeyboardShortcuts } from "@/hooks/useKeyboardShortcuts";
import { useSession } from "@/hooks/useSession";
import { KeyboardShortcutsModal } from "@/components/workspace/KeyboardShortcutsModal";
import { isBrowserShell } from "@/lib/runtime";
import { track } from "@/lib/analytics";
import {
  createChatSession,
  deleteChatSession,
  deleteSavedQuery,
  listChatMessages,
  listChatSessions,
  listSavedQueries,
  runQuery,
  saveQuery,
  toggleMaximise,
} from "@/lib/bridge";
import { makeId } from "@/lib/ids";
import { PANEL_LAYOUT_ID } from "@/lib/storage";
import type { Connection, PersistedChatMessage, Row, SavedQuery } from "@/lib/types";
import { cn } from "@/lib/utils";

// Database icon colours in the connection menu, by engine.
const ENGINE_COLOURS: Record<string, string> = {
  postgres: "text-blue-500",
  mysql: "text-orange-500",
  mongodb: "text-green-500",
  sqlite: "text-purple-500",
  mssql: "text-red-500",
};

interface DatabasePageProps {
  connection: Connection;
  connections: Connection[];
  onSelectConnection: (id: number) => void;
  onAddConnection: () => void;
  onBack: () => void;
  onOpenSettings: () => void;
}

async function loadMessages(sessionId: string): Promise<PersistedChatMessage[]> {
  try {
    return await listChatMessages(sessionId);
  } catch (err) {
    console.error("[DatabasePage] ListChatMessages failed:", err);
    return [];
  }
}

// The screen of one open connection: header, sidebar, tab strip and the open tab's content.
export function DatabasePage({ connection, connections, onSelectConnection, onAddConnection, onBack, onOpenSettings }: DatabasePageProps) {
  const connectionId = connection.id;
  const { sessionId, status, error, reconnect, disconnect } = useSession(connectionId);
  const [tabs, setTabs] = useState<TabState>(EMPTY_TABS);
  const [sessions, setSessions] = useState<SessionEntry[]>([]);
  const [initialMessages, setInitialMessages] = useState<Record<string, PersistedChatMessage[]>>({});
  const [savedQueries, setSavedQueries] = useState<SavedQuery[]>([]);
  const [sessionsLoaded, setSessionsLoaded] = useState(false);
  const [tables, setTables] = useState<string[]>([]);
  const [confirming, setConfirming] = useState<SavedQuery | null>(null);
  const [sidebarCollapsed, setSidebarCollapsed] = useState(false);
  const sidebarPanel = useRef<ImperativePanelHandle>(null);
  const startedSent = useRef(false);
  const tabsRef = useRef(tabs);
  tabsRef.current = tabs;
  const chatRefs = useRef(new Map<string, ChatRef>());

  // The session-start event, once per workspace.
  useEffect(() => {
    if (status === "connected" && !startedSent.current) {
      startedSent.current = true;
      track("db_session_started", { db_type: connection.type });
    }
  }, [status, connection.type]);

  // The chat sessions: the first stored one opens as the only tab; none stored makes a new one.
  useEffect(() => {
    let current = true;
    setSessionsLoaded(false);
    // The previous connection's tabs go at once: a table tab left open would fetch its table through the new
    // connection's session, where it may not exist.
    setTabs(EMPTY_TABS);
    const startFresh = async (awaitCreate: boolean) => {
      const id = makeId("chat");
      if (awaitCreate) await createChatSession(id, connectionId, "New chat");
      else createChatSession(id, connectionId, "New chat").catch(() => {});
      return id;
    };
    (async () => {
      let list: SessionEntry[];
      let messages: Record<string, PersistedChatMessage[]> = {};
      try {
        const stored = await listChatSessions(connectionId);
        if (stored.length === 0) {
          const id = await startFresh(true);
          list = [{ id, label: "New chat" }];
        } else {
          list = stored.map((s) => ({ id: s.id, label: s.label }));
          messages = { [list[0]!.id]: await loadMessages(list[0]!.id) };
        }
      } catch (err) {
        console.error("[DatabasePage] loadSessions failed:", err);
        const id = await startFresh(false);
        list = [{ id, label: "New chat" }];
        messages = {};
      }
      if (!current) return;
      const first = list[0]!;
      setSessions(list);
      setInitialMessages(messages);
      setTabs({ tabs: [{ kind: "chat", id: first.id, label: first.label }], activeId: first.id });
      setSessionsLoaded(true);
    })();
    return () => {
      current = false;
    };
  }, [connectionId]);

  // The saved queries, newest first; a failure keeps the list as it was.
  useEffect(() => {
    let current = true;
    listSavedQueries(connectionId).then(
      (list) => current && setSavedQueries(list),
      (err: unknown) => console.error("[DatabasePage] ListSavedQueries failed:", err),
    );
    return () => {
      current = false;
    };
  }, [connectionId]);

  const active = activeTab(tabs);
  const openTabIds = useMemo(() => new Set(tabs.tabs.map((t) => t.id)), [tabs]);

  const handleOpenTable = useCallback((table: string) => {
    const { state, opened } = openTable(tabsRef.current, table, makeId("table"));
    if (opened) track("table_viewed");
    setTabs(state);
  }, []);

  const handleOpenSession = useCallback(
    async (id: string) => {
      if (tabsRef.current.tabs.some((t) => t.id === id)) {
        setTabs((s) => activate(s, id));
        return;
      }
      const messages = await loadMessages(id);
      setInitialMessages((m) => ({ ...m, [id]: messages }));
      const entry = sessions.find((s) => s.id === id);
      if (entry) setTabs((s) => (s.tabs.some((t) => t.id === id) ? activate(s, id) : appendTab(s, { kind: "chat", id, label: entry.label })));
    },
    [sessions],
  );

  const handleNewChat = useCallback(async () => {
    const id = makeId("chat");
    try {
      await createChatSession(id, connectionId, "New chat");
    } catch (err) {
      console.error("[DatabasePage] CreateChatSession failed:", err);
    }
    track("chat_tab_created");
    setSessions((list) => [{ id, label: "New chat" }, ...list]);
    setTabs((s) => appendTab(s, { kind: "chat", id, label: "New chat" }));
  }, [connectionId]);

  const handleDeleteSession = useCallback((id: string) => {
    deleteChatSession(id).catch((err: unknown) => console.error("[DatabasePage] DeleteChatSession failed:", err));
    setSessions((list) => list.filter((s) => s.id !== id));
    setTabs((s) => closeTab(s, id));
  }, []);

  const runInNewTab = useCallback(
    async (sql: string) => {
      if (!sessionId) return;
      const open = tabsRef.current.tabs.find((t) => t.kind === "query-result" && t.query === sql);
      if (open) {
        setTabs((s) => activate(s, open.id));
        return;
      }
      try {
        const result = await runQuery(sessionId, sql);
        track("query_executed", { row_count: result.rowCount });
        const tab: AppTab = {
          kind: "query-result",
          id: makeId("query"),
          label: shortLabel(sql, 30),
          query: sql,
          data: result.rows ?? [],
          columns: result.columns,
          rowCount: result.rowCount,
          truncated: result.truncated,
          executionTimeMs: result.executionTimeMs,
        };
        setTabs((s) => appendTab(s, tab));
      } catch (err) {
        console.error("[DatabasePage] RunQuery failed:", err);
        toast.error("Query failed. Check the console for details.");
      }
    },
    [sessionId],
  );

  // A chat tool row's result opened as a tab of its own: always a new tab, with no execution time.
  const openResultTab = useCallback(
    (result: { title: string; sql?: string | null; rows: Row[]; columns?: string[]; rowCount: number; truncated?: boolean }) => {
      setTabs((s) =>
        appendTab(s, {
          kind: "query-result",
          id: makeId("query"),
          label: shortLabel(result.title, 30),
          query: result.sql ?? "",
          data: result.rows,
          columns: result.columns,
          rowCount: result.rowCount,
          truncated: result.truncated ?? false,
          executionTimeMs: 0,
        }),
      );
    },
    [],
  );

  // The result viewer's Re-run: the active result tab's rows are replaced in place.
  const reRunActiveResult = useCallback(async () => {
    const current = activeTab(tabsRef.current);
    if (!sessionId || current?.kind !== "query-result") return;
    try {
      const result = await runQuery(sessionId, current.query);
      setTabs((s) =>
        replaceResult(s, current.id, {
          data: result.rows ?? [],
          columns: result.columns,
          rowCount: result.rowCount,
          truncated: result.truncated,
          executionTimeMs: result.executionTimeMs,
        }),
      );
    } catch (err) {
      console.error("[DatabasePage] RunQuery (refresh) failed:", err);
      toast.error("Re-run failed. Check the console for details.");
    }
  }, [sessionId]);

  const handleSaveQuery = useCallback(
    async (sql: string, label: string) => {
      try {
        const saved = await saveQuery(makeId("query-saved"), connectionId, label, sql);
        setSavedQueries((list) => [saved, ...list]);
        toast.success("Query saved");
      } catch (err) {
        console.error("[DatabasePage] SaveQuery failed:", err);
        toast.error("Failed to save query");
      }
    },
    [connectionId],
  );

  // A chat tool row's Save: the label is the statement's first 40 characters.
  const handleSaveFromChat = useCallback((sql: string) => handleSaveQuery(sql, shortLabel(sql, 40)), [handleSaveQuery]);

  // The chat panel's automatic label: on the tab, and first in the History list (most recently relabelled).
  const handleSessionLabel = useCallback((id: string, label: string) => {
    setSessions((list) => {
      const entry = list.find((s) => s.id === id);
      return entry ? [{ ...entry, label }, ...list.filter((s) => s.id !== id)] : list;
    });
    setTabs((s) => relabel(s, id, label));
  }, []);

  // A saved statement that is not a read asks first, showing the SQL.
  const handleRunSaved = useCallback(
    (query: SavedQuery) => {
      if (!sessionId) return;
      if (isReadStatement(query.sql)) void runInNewTab(query.sql);
      else setConfirming(query);
    },
    [sessionId, runInNewTab],
  );

  const handleDeleteSaved = useCallback(async (query: SavedQuery) => {
    try {
      await deleteSavedQuery(query.id);
      setSavedQueries((list) => list.filter((q) => q.id !== query.id));
    } catch (err) {
      console.error("[DatabasePage] DeleteSavedQuery failed:", err);
      toast.error("Failed to delete saved query");
    }
  }, []);

  // "Ask AI" of a table: the first chat tab, its input set to a mention of the table once it shows.
  const handleOpenInChat = useCallback((table: string) => {
    const chat = tabsRef.current.tabs.find((t) => t.kind === "chat");
    if (!chat) return;
    setTabs((s) => activate(s, chat.id));
    requestAnimationFrame(() => chatRefs.current.get(chat.id)?.setInput(`@${table} `));
  }, []);

  const toggleSidebar = useCallback(() => {
    const panel = sidebarPanel.current;
    if (!panel) return;
    if (panel.isCollapsed()) panel.expand();
    else panel.collapse();
  }, []);

  const handleDisconnect = useCallback(() => {
    disconnect();
    onBack();
  }, [disconnect, onBack]);

  const [helpOpen, setHelpOpen] = useState(false);
  const browser = useMemo(isBrowserShell, []);
  useKeyboardShortcuts(
    useMemo(
      () =>
        workspaceShortcuts(
          {
            newChat: () => void handleNewChat(),
            closeTab: () => {
              const current = activeTab(tabsRef.current);
              if (current) setTabs((s) => closeTab(s, current.id));
            },
            nextTab: () => {
              const id = neighbourTabId(tabsRef.current, 1);
              if (id) setTabs((s) => activate(s, id));
            },
            previousTab: () => {
              const id = neighbourTabId(tabsRef.current, -1);
              if (id) setTabs((s) => activate(s, id));
            },
            nthTab: (n) => {
              const id = nthTabId(tabsRef.current, n);
              if (id) setTabs((s) => activate(s, id));
            },
            toggleSidebar,
            focusChat: () => {
              const current = activeTab(tabsRef.current);
              if (current?.kind === "chat") chatRefs.current.get(current.id)?.focusInput();
            },
            reconnect,
            openSettings: onOpenSettings,
            toggleHelp: () => setHelpOpen((open) => !open),
          },
          browser,
        ),
      [handleNewChat, toggleSidebar, reconnect, onOpenSettings, browser],
    ),
  );

  const isMac = typeof navigator !== "undefined" && navigator.userAgent.includes("Mac");

  return (
    <div className="flex h-full flex-col bg-background">
      <header
        className="drag-region flex h-[38px] shrink-0 items-center gap-1 border-b border-border px-2"
        onDoubleClick={(e) => {
          if (!(e.target as HTMLElement).closest("button")) toggleMaximise();
        }}
      >
        <div style={{ width: isMac ? 82 : 0 }} className="shrink-0" aria-hidden />
        <div className="ml-auto flex items-center gap-1">
          <Tooltip content={`Toggle Sidebar (${isMac ? "⌘B" : "Ctrl+B"})`}>
            <button type="button" aria-label="Toggle Sidebar" aria-pressed={!sidebarCollapsed} onClick={toggleSidebar} className={headerButton}>
              <PanelLeftIcon className="size-4" aria-hidden />
            </button>
          </Tooltip>
          <div className="mx-1 h-4 w-px bg-border" aria-hidden />
          <DropdownMenu>
            <DropdownMenuTrigger asChild>
              <button type="button" aria-label={`Connection: ${connection.name}`} className={cn(headerButton, "w-auto gap-1.5 px-2 text-[13px] font-medium")}>
                <DatabaseIcon className={cn("size-3.5", ENGINE_COLOURS[connection.type] ?? "text-muted-foreground")} aria-hidden />
                <span className="max-w-[120px] truncate">{connection.name}</span>
                <ChevronDownIcon className="size-3.5 text-muted-foreground" aria-hidden />
              </button>
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end" className="w-56">
              <DropdownMenuLabel>Switch Connection</DropdownMenuLabel>
              <DropdownMenuSeparator />
              {connections.map((c) => (
                <DropdownMenuItem key={c.id} onSelect={() => c.id !== connectionId && onSelectConnection(c.id)}>
                  <DatabaseIcon className={cn("size-3.5", ENGINE_COLOURS[c.type] ?? "text-muted-foreground")} aria-hidden />
                  <span className="min-w-0 flex-1 truncate">{c.name}</span>
                  {c.id === connectionId && <CheckIcon className="size-3.5" aria-label="Open" />}
                </DropdownMenuItem>
              ))}
              <DropdownMenuSeparator />
              <DropdownMenuItem onSelect={onAddConnection}>
                <PlusIcon className="size-3.5" aria-hidden />
                New Connection
              </DropdownMenuItem>
              <DropdownMenuItem onSelect={onBack}>
                <HomeIcon className="size-3.5" aria-hidden />
                Back to Connections
              </DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
          <div className="mx-1 h-4 w-px bg-border" aria-hidden />
          <Tooltip content="Back to Connections">
            <button type="button" aria-label="Back to Connections" onClick={onBack} className={headerButton}>
              <HomeIcon className="size-4" aria-hidden />
            </button>
          </Tooltip>
          <Tooltip content="Settings">
            <button type="button" aria-label="Settings" onClick={onOpenSettings} className={headerButton}>
              <SettingsIcon className="size-4" aria-hidden />
            </button>
          </Tooltip>
        </div>
      </header>

      <PanelGroup direction="horizontal" autoSaveId={PANEL_LAYOUT_ID} className="min-h-0 flex-1 p-2">
        <Panel
          ref={sidebarPanel}
          id="sidebar"
          order={1}
          defaultSize={20}
          minSize={14}
          maxSize={35}
          collapsible
          collapsedSize={0}
          onCollapse={() => setSidebarCollapsed(true)}
          onExpand={() => setSidebarCollapsed(false)}
        >
          {/* Hidden while collapsed, so it leaves the tab order; it stays mounted and keeps its search. */}
          <div className="h-full" hidden={sidebarCollapsed}>
          <Sidebar
            connection={connection}
            sessionId={sessionId}
            status={status}
            sessions={sessions}
            openTabIds={openTabIds}
            activeTabId={active?.id ?? null}
            savedQueries={savedQueries}
            onTablesLoaded={setTables}
            onOpenTable={handleOpenTable}
            onOpenSession={handleOpenSession}
            onDeleteSession={handleDeleteSession}
            onRunSaved={handleRunSaved}
            onDeleteSaved={handleDeleteSaved}
            onReconnect={reconnect}
            onDisconnect={handleDisconnect}
          />
          </div>
        </Panel>
        <PanelResizeHandle className="w-1.5 rounded-full transition-colors hover:bg-highlight/15 data-[resize-handle-state=drag]:bg-highlight/25" aria-label="Resize sidebar" />
        <Panel id="main" order={2} defaultSize={80} minSize={40}>
          <main className="flex h-full min-w-0 flex-col overflow-hidden rounded-lg border border-border bg-card">
            <TabBar
              state={tabs}
              activeId={active?.id ?? null}
              onActivate={(id) => setTabs((s) => activate(s, id))}
              onClose={(id) => setTabs((s) => closeTab(s, id))}
              onCloseMenu={(id: string, action: CloseMenuAction) => setTabs((s) => applyCloseMenu(s, id, action))}
              onNewChat={handleNewChat}
            />
            <div className="relative min-h-0 flex-1 bg-background">
              {!sessionId && status === "connecting" && (
                <div className="absolute inset-0 z-20 flex items-center justify-center gap-2 bg-background/80 text-[13px] text-muted-foreground" role="status">
                  <Spinner />
                  Connecting to database...
                </div>
              )}
              {!sessionId && status === "error" && (
                <div className="absolute inset-0 z-20 flex flex-col items-center justify-center gap-2 bg-background/90 p-6 text-center" role="alert">
                  <p className="text-[13px] text-red-600 dark:text-red-400">Failed to connect: {error}</p>
                  <button type="button" onClick={reconnect} className="text-[13px] font-medium text-highlight underline-offset-4 hover:underline">
                    Retry connection
                  </button>
                </div>
              )}
              {sessionsLoaded &&
                tabs.tabs
                  .filter((t) => t.kind === "chat")
                  .map((t) => (
                    <div key={t.id} hidden={t.id !== active?.id} className="h-full">
                      <Chat
                        ref={(r) => {
                          if (r) chatRefs.current.set(t.id, r);
                          else chatRefs.current.delete(t.id);
                        }}
                        connectionId={connectionId}
                        tabId={t.id}
                        initialMessages={initialMessages[t.id] ?? NO_MESSAGES}
                        tables={tables}
                        runInNewTab={runInNewTab}
                        openResultTab={openResultTab}
                        saveFromChat={handleSaveFromChat}
                        onSessionLabel={handleSessionLabel}
                      />
                    </div>
                  ))}
              {active?.kind === "table" && sessionId && (
                <TableViewer key={active.id} sessionId={sessionId} tableName={active.tableName} onOpenInChat={handleOpenInChat} />
              )}
              {active?.kind === "query-result" && (
                <QueryResultViewer
                  key={active.id}
                  sql={active.query}
                  rows={active.data}
                  columns={active.columns}
                  rowCount={active.rowCount}
                  truncated={active.truncated}
                  executionTimeMs={active.executionTimeMs}
                  onReRun={sessionId ? reRunActiveResult : undefined}
                  onSave={handleSaveQuery}
                />
              )}
            </div>
          </main>
        </Panel>
      </PanelGroup>

      <KeyboardShortcutsModal open={helpOpen} onOpenChange={setHelpOpen} mac={/mac/i.test(navigator.platform)} browser={browser} />
      <AlertDialog open={confirming !== null} onOpenChange={(open) => !open && setConfirming(null)}>
        <AlertDialogContent>
          <AlertDialogTitle>Run a statement that changes data?</AlertDialogTitle>
          <AlertDialogDescription>
            “{confirming?.label}” is not a read-only query. Check it before it runs on {connection.name}.
          </AlertDialogDescription>
          <pre className="mt-3 max-h-60 overflow-auto rounded-md border border-border bg-muted/50 p-3 font-mono text-xs whitespace-pre-wrap break-words">
            {confirming?.sql}
          </pre>
          <div className="mt-5 flex justify-end gap-2">
            <AlertDialogCancel>Cancel</AlertDialogCancel>
            <AlertDialogAction
              variant="destructive"
              onClick={() => {
                if (confirming) void runInNewTab(confirming.sql);
              }}
            >
              Run
            </AlertDialogAction>
          </div>
        </AlertDialogContent>
      </AlertDialog>
    </div>
  );
}

const headerButton =
  "flex size-7 items-center justify-center rounded-md text-muted-foreground outline-none transition-colors hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50";

const NO_MESSAGES: PersistedChatMessage[] = [];
