import { DatabaseIcon, PlusIcon, SearchIcon, SettingsIcon } from "lucide-react";
import { useMemo, useRef, useState, type KeyboardEvent } from "react";
import { ConnectionCard } from "@/components/connections/ConnectionCard";
import { filterConnections, savedConnectionsText } from "@/components/connections/connectionRules";
import { DeleteConnectionDialog } from "@/components/connections/DeleteConnectionDialog";
import { AppIcon } from "@/components/icons/AppIcon";
import { useTheme } from "@/components/ThemeProvider";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Tooltip } from "@/components/ui/tooltip";
import { useAppVersion } from "@/hooks/useAppVersion";
import type { Connection } from "@/lib/types";

interface ConnectionsPageProps {
  connections: Connection[];
  loading: boolean;
  onConnect: (connection: Connection) => void;
  onAdd: () => void;
  onEdit: (connection: Connection) => void;
  onDelete: (connection: Connection) => void;
  onOpenSettings: () => void;
}

// The screen shown while no connection is open: search, the saved connections, and the ways to add, edit,
// delete and open one.
export function ConnectionsPage({ connections, loading, onConnect, onAdd, onEdit, onDelete, onOpenSettings }: ConnectionsPageProps) {
  const [search, setSearch] = useState("");
  const [pendingDelete, setPendingDelete] = useState<Connection | null>(null);
  const { resolvedTheme } = useTheme();
  const version = useAppVersion();
  const listRef = useRef<HTMLUListElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const shown = useMemo(() => filterConnections(connections, search), [connections, search]);

  // Up and down move between the cards; up from the first card returns to the search field.
  const moveFocus = (e: KeyboardEvent<HTMLElement>) => {
    if (e.key !== "ArrowDown" && e.key !== "ArrowUp") return;
    const cards = Array.from(listRef.current?.querySelectorAll<HTMLButtonElement>(":scope > li > div > button:first-child") ?? []);
    if (cards.length === 0) return;
    const at = cards.indexOf(document.activeElement as HTMLButtonElement);
    let next: HTMLElement | undefined;
    if (e.key === "ArrowDown") next = at < 0 ? cards[0] : cards[Math.min(at + 1, cards.length - 1)];
    else next = at <= 0 ? (searchRef.current ?? undefined) : cards[at - 1];
    if (next) {
      e.preventDefault();
      next.focus();
    }
  };

  return (
    <div className="flex h-full flex-col bg-background">
      <header className="drag-region flex h-8 shrink-0 items-center justify-end px-2">
        <SettingsButton onClick={onOpenSettings} side="bottom" iconClass="size-4" />
      </header>

      <main className="flex min-h-0 flex-1 justify-center px-6">
        <div className="flex min-h-0 w-full max-w-[400px] flex-col pt-[8vh] pb-4 animate-fade-up">
          <div className="mb-6 flex items-center gap-2.5">
            {resolvedTheme === "dark" ? <AppIcon variant="light" className="opacity-70" /> : <AppIcon />}
            <h1 className="text-lg font-semibold tracking-tight">Talvin</h1>
          </div>

          <div className="mb-3 flex items-center gap-2">
            <div className="relative flex-1">
              <SearchIcon className="pointer-events-none absolute top-1/2 left-2.5 size-4 -translate-y-1/2 text-muted-foreground" aria-hidden />
              <Input
                ref={searchRef}
                type="search"
                aria-label="Search connections"
                placeholder="Search connections…"
                className="pl-8"
                value={search}
                onChange={(e) => setSearch(e.target.value)}
                onKeyDown={moveFocus}
              />
            </div>
            <Tooltip content="Add connection">
              <Button variant="outline" size="icon" aria-label="Add connection" onClick={onAdd} className="size-9">
                <PlusIcon className="size-4" aria-hidden />
              </Button>
            </Tooltip>
          </div>

          <div className="-mx-1 min-h-0 flex-1 overflow-y-auto px-1 py-1">
            {loading ? (
              <p className="py-10 text-center text-[13px] text-muted-foreground" role="status">
                Loading…
              </p>
            ) : shown.length > 0 ? (
              <ul ref={listRef} aria-label="Saved connections" className="flex flex-col gap-1" onKeyDown={moveFocus}>
                {shown.map((connection) => (
                  <li key={connection.id}>
                    <ConnectionCard connection={connection} onConnect={onConnect} onEdit={onEdit} onDelete={setPendingDelete} />
                  </li>
                ))}
              </ul>
            ) : (
              <EmptyState search={search} onAdd={onAdd} />
            )}
          </div>

          <footer className="mt-3 flex h-8 shrink-0 items-center justify-between border-t border-border pt-3 text-xs text-muted-foreground">
            <span>{savedConnectionsText(connections.length)}</span>
            <span className="flex items-center gap-1">
              {version && <span className="font-mono text-[11px] text-muted-foreground/70 select-none">{version}</span>}
              <SettingsButton onClick={onOpenSettings} side="top" iconClass="size-3.5" />
            </span>
          </footer>
        </div>
      </main>

      <DeleteConnectionDialog
        connection={pendingDelete}
        onCancel={() => setPendingDelete(null)}
        onConfirm={(connection) => {
          setPendingDelete(null);
          onDelete(connection);
        }}
      />
    </div>
  );
}

function EmptyState({ search, onAdd }: { search: string; onAdd: () => void }) {
  return (
    <div className="flex flex-col items-center px-4 py-12 text-center">
      <div className="mb-3 flex size-10 items-center justify-center rounded-xl border border-border bg-card text-muted-foreground">
        <DatabaseIcon className="size-[18px]" aria-hidden />
      </div>
      {search !== "" ? (
        <p className="max-w-full text-[13px] break-words text-muted-foreground">No results for "{search}"</p>
      ) : (
        <>
          <p className="text-sm font-medium">No connections yet</p>
          <p className="mt-1 text-[13px] text-muted-foreground">Add a connection to get started</p>
          <Button size="sm" className="mt-4" onClick={onAdd}>
            <PlusIcon className="size-4" aria-hidden />
            New Connection
          </Button>
        </>
      )}
    </div>
  );
}

function SettingsButton({ onClick, side, iconClass }: { onClick: () => void; side: "top" | "bottom"; iconClass: string }) {
  return (
    <Tooltip content="Settings" side={side}>
      <Button variant="ghost" size="icon-sm" aria-label="Settings" onClick={onClick} className="text-muted-foreground">
        <SettingsIcon className={iconClass} aria-hidden />
      </Button>
    </Tooltip>
  );
}
