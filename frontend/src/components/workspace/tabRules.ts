// The workspace's tab list as plain data and the rules that change it; the page keeps one TabState and
// replaces it through these functions.
import type { Row } from "@/lib/types";

export type AppTab =
  | { kind: "chat"; id: string; label: string }
  | { kind: "table"; id: string; label: string; tableName: string }
  | {
      kind: "query-result";
      id: string;
      label: string;
      query: string;
      data: Row[];
      // The statement's column order, when the backend sent it (see lib/resultColumns).
      columns?: string[];
      rowCount: number;
      truncated: boolean;
      executionTimeMs: number;
    };

export interface TabState {
  tabs: AppTab[];
  activeId: string | null;
}

export const EMPTY_TABS: TabState = { tabs: [], activeId: null };

// The tab whose id is the active id, or the first tab when none has it.
export function activeTab(state: TabState): AppTab | undefined {
  return state.tabs.find((t) => t.id === state.activeId) ?? state.tabs[0];
}

export function activate(state: TabState, id: string): TabState {
  return state.tabs.some((t) => t.id === id) ? { ...state, activeId: id } : state;
}

export function appendTab(state: TabState, tab: AppTab): TabState {
  return { tabs: [...state.tabs, tab], activeId: tab.id };
}

// Opens a table: activates its tab when one is open, else appends a new one with the given id. `opened`
// tells whether a new tab was made.
export function openTable(state: TabState, tableName: string, newId: string): { state: TabState; opened: boolean } {
  const existing = state.tabs.find((t) => t.kind === "table" && t.tableName === tableName);
  if (existing) return { state: { ...state, activeId: existing.id }, opened: false };
  return { state: appendTab(state, { kind: "table", id: newId, label: tableName, tableName }), opened: true };
}

// Removes one tab. When it was the active tab and tabs remain, the tab now standing at its position becomes
// active, or the last tab when it was the last.
export function closeTab(state: TabState, id: string): TabState {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return state;
  const wasActive = activeTab(state)?.id === id;
  const tabs = state.tabs.filter((t) => t.id !== id);
  if (!wasActive) return { tabs, activeId: state.activeId };
  if (tabs.length === 0) return { tabs, activeId: null };
  return { tabs, activeId: tabs[Math.min(index, tabs.length - 1)]!.id };
}

// Closes several tabs one after another in strip order, each close working on what the previous one left.
export function closeTabs(state: TabState, ids: readonly string[]): TabState {
  const order = state.tabs.map((t) => t.id).filter((id) => ids.includes(id));
  return order.reduce(closeTab, state);
}

export type CloseMenuAction = "close" | "others" | "right" | "all";

// The ids the tab menu's choice closes, for the tab at `id`. "all" closes the others first, then this one.
export function idsToClose(state: TabState, id: string, action: CloseMenuAction): string[] {
  const index = state.tabs.findIndex((t) => t.id === id);
  if (index < 0) return [];
  const others = state.tabs.filter((t) => t.id !== id).map((t) => t.id);
  switch (action) {
    case "close":
      return [id];
    case "others":
      return others;
    case "right":
      return state.tabs.slice(index + 1).map((t) => t.id);
    case "all":
      return [...others, id];
  }
}

export function applyCloseMenu(state: TabState, id: string, action: CloseMenuAction): TabState {
  if (action === "all") {
    // Every other tab in strip order, then this one.
    return closeTab(closeTabs(state, idsToClose(state, id, "others")), id);
  }
  return closeTabs(state, idsToClose(state, id, action));
}

// Which menu entries are enabled for the tab at `id`.
export function closeMenuEnabled(state: TabState, id: string): Record<CloseMenuAction, boolean> {
  const many = state.tabs.length > 1;
  const isLast = state.tabs.at(-1)?.id === id;
  return { close: many, others: many, right: !isLast, all: true };
}

// The tab `step` places after (1) or before (-1) the active one, wrapping round; null with no tabs.
export function neighbourTabId(state: TabState, step: 1 | -1): string | null {
  const n = state.tabs.length;
  if (n === 0) return null;
  const current = state.tabs.findIndex((t) => t.id === activeTab(state)?.id);
  return state.tabs[(current + step + n) % n]!.id;
}

// The n-th tab (1-based), or null when there is none.
export function nthTabId(state: TabState, n: number): string | null {
  return state.tabs[n - 1]?.id ?? null;
}

export function relabel(state: TabState, id: string, label: string): TabState {
  return { ...state, tabs: state.tabs.map((t) => (t.id === id ? { ...t, label } : t)) };
}

// Replaces a query-result tab's rows and figures in place (a re-run); any other tab is left alone.
export function replaceResult(
  state: TabState,
  id: string,
  result: Pick<Extract<AppTab, { kind: "query-result" }>, "data" | "columns" | "rowCount" | "truncated" | "executionTimeMs">,
): TabState {
  return { ...state, tabs: state.tabs.map((t) => (t.id === id && t.kind === "query-result" ? { ...t, ...result } : t)) };
}

// A tab label from a longer text: its first `max` characters, followed by "…" when it was longer.
export function shortLabel(text: string, max: number): string {
  const chars = Array.from(text);
  return chars.length > max ? `${chars.slice(0, max).join("")}…` : text;
}
