import { FileCodeIcon, PlusIcon, SparklesIcon, TableIcon, XIcon } from "lucide-react";
import { ContextMenu, ContextMenuContent, ContextMenuItem, ContextMenuTrigger } from "@/components/ui/context-menu";
import { Tooltip } from "@/components/ui/tooltip";
import { toggleMaximise } from "@/lib/bridge";
import { cn } from "@/lib/utils";
import { closeMenuEnabled, type AppTab, type CloseMenuAction, type TabState } from "./tabRules";

interface TabBarProps {
  state: TabState;
  activeId: string | null;
  onActivate: (id: string) => void;
  onClose: (id: string) => void;
  onCloseMenu: (id: string, action: CloseMenuAction) => void;
  onNewChat: () => void;
}

const MENU: { action: CloseMenuAction; label: string }[] = [
  { action: "close", label: "Close" },
  { action: "others", label: "Close Others" },
  { action: "right", label: "Close to the Right" },
  { action: "all", label: "Close All" },
];

function TabIcon({ tab, active }: { tab: AppTab; active: boolean }) {
  if (tab.kind === "chat") return <SparklesIcon className={cn("size-3.5 shrink-0", active ? "text-highlight" : "text-muted-foreground")} aria-hidden />;
  if (tab.kind === "table") return <TableIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />;
  return <FileCodeIcon className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />;
}

// The tab strip: one tab per open chat, table or result, a "+" for a new chat, and a close menu per tab.
export function TabBar({ state, activeId, onActivate, onClose, onCloseMenu, onNewChat }: TabBarProps) {
  const many = state.tabs.length > 1;
  return (
    <div
      className="drag-region flex h-9 shrink-0 items-end border-b border-border bg-muted/60"
      onDoubleClick={(e) => {
        if (e.target === e.currentTarget) toggleMaximise();
      }}
    >
      <div role="tablist" aria-label="Open tabs" className="no-drag flex min-w-0 items-end overflow-x-auto [scrollbar-width:none] [&::-webkit-scrollbar]:hidden">
        {state.tabs.map((tab) => {
          const active = tab.id === activeId;
          const enabled = closeMenuEnabled(state, tab.id);
          return (
            <ContextMenu key={tab.id}>
              <ContextMenuTrigger asChild>
                <div
                  className={cn(
                    "group flex h-8 max-w-[180px] shrink-0 items-center gap-1.5 border-r border-border pl-3 pr-1.5 text-[13px]",
                    active ? "bg-background text-foreground" : "text-muted-foreground hover:text-foreground",
                  )}
                >
                  <button
                    type="button"
                    role="tab"
                    aria-selected={active}
                    title={tab.label}
                    onClick={() => onActivate(tab.id)}
                    className="flex min-w-0 items-center gap-1.5 outline-none focus-visible:underline"
                  >
                    <TabIcon tab={tab} active={active} />
                    <span className="truncate">{tab.label}</span>
                  </button>
                  {many && (
                    <Tooltip content="Close tab">
                      <button
                        type="button"
                        aria-label={`Close tab ${tab.label}`}
                        onClick={() => onClose(tab.id)}
                        className={cn(
                          "flex size-5 shrink-0 items-center justify-center rounded text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:opacity-100",
                          active ? "opacity-100" : "opacity-0 group-hover:opacity-100",
                        )}
                      >
                        <XIcon className="size-3" aria-hidden />
                      </button>
                    </Tooltip>
                  )}
                </div>
              </ContextMenuTrigger>
              <ContextMenuContent className="w-48">
                {MENU.map(({ action, label }) => (
                  <ContextMenuItem key={action} disabled={!enabled[action]} onSelect={() => onCloseMenu(tab.id, action)}>
                    {label}
                  </ContextMenuItem>
                ))}
              </ContextMenuContent>
            </ContextMenu>
          );
        })}
      </div>
      <Tooltip content="New Chat">
        <button
          type="button"
          aria-label="New Chat"
          onClick={onNewChat}
          className="no-drag mb-1 ml-1 flex size-7 shrink-0 items-center justify-center rounded-md text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50"
        >
          <PlusIcon className="size-4" aria-hidden />
        </button>
      </Tooltip>
    </div>
  );
}
