import { describe, expect, it } from "vitest";
import {
  activeTab,
  applyCloseMenu,
  closeMenuEnabled,
  closeTab,
  neighbourTabId,
  nthTabId,
  openTable,
  shortLabel,
  type AppTab,
  type TabState,
} from "./tabRules";

const chat = (id: string): AppTab => ({ kind: "chat", id, label: id });
const strip = (ids: string[], activeId: string | null): TabState => ({ tabs: ids.map(chat), activeId });
const ids = (s: TabState) => s.tabs.map((t) => t.id);

describe("closing a tab", () => {
  it.each([
    // tabs, active, closed, tabs after, active after
    [["a", "b", "c"], "b", "b", ["a", "c"], "c"], // active middle: the tab to its right
    [["a", "b", "c"], "c", "c", ["a", "b"], "b"], // active last: the new last
    [["a", "b", "c"], "a", "a", ["b", "c"], "b"],
    [["a", "b", "c"], "a", "c", ["a", "b"], "a"], // not active: the active one stays
    [["a", "b", "c"], "gone", "a", ["b", "c"], "b"], // no tab has the active id: the first counted as active
    [["a"], "a", "a", [], null],
    [["a", "b"], "a", "zzz", ["a", "b"], "a"], // unknown id: nothing changes
  ])("%j active %s, close %s", (tabs, active, closed, after, activeAfter) => {
    const next = closeTab(strip(tabs, active), closed);
    expect(ids(next)).toEqual(after);
    expect(activeTab(next)?.id ?? null).toBe(activeAfter);
  });
});

describe("the tab menu", () => {
  it.each([
    // tabs, active, menu on, action, tabs after, active after
    [["a", "b", "c", "d", "e"], "a", "c", "others", ["c"], "c"],
    [["a", "b", "c", "d", "e"], "e", "c", "right", ["a", "b", "c"], "c"],
    [["a", "b", "c", "d", "e"], "a", "c", "right", ["a", "b", "c"], "a"],
    [["a", "b", "c"], "b", "b", "all", [], null],
    [["a", "b", "c"], "a", "b", "close", ["a", "c"], "a"],
  ] as const)("%j active %s, %s on %s", (tabs, active, on, action, after, activeAfter) => {
    const next = applyCloseMenu(strip([...tabs], active), on, action);
    expect(ids(next)).toEqual(after);
    expect(activeTab(next)?.id ?? null).toBe(activeAfter);
  });

  it.each([
    [["a"], "a", { close: false, others: false, right: false, all: true }],
    [["a", "b"], "a", { close: true, others: true, right: true, all: true }],
    [["a", "b"], "b", { close: true, others: true, right: false, all: true }],
  ])("entries for %j on %s", (tabs, on, enabled) => {
    expect(closeMenuEnabled(strip(tabs, on), on)).toEqual(enabled);
  });
});

describe("opening a table", () => {
  it("appends a tab once, then activates the open one", () => {
    const first = openTable(strip(["chat"], "chat"), "orders", "table-1");
    expect(first.opened).toBe(true);
    expect(first.state.activeId).toBe("table-1");
    const back = { ...first.state, activeId: "chat" };
    const second = openTable(back, "orders", "table-2");
    expect(second.opened).toBe(false);
    expect(ids(second.state)).toEqual(["chat", "table-1"]);
    expect(second.state.activeId).toBe("table-1");
  });
});

describe("moving between tabs", () => {
  it.each([
    [["a", "b", "c"], "a", 1, "b"],
    [["a", "b", "c"], "c", 1, "a"], // from the last to the first
    [["a", "b", "c"], "a", -1, "c"], // from the first to the last
    [["a", "b", "c"], "b", -1, "a"],
    [[], null, 1, null],
  ] as const)("%j active %s step %d", (tabs, active, step, expected) => {
    expect(neighbourTabId(strip([...tabs], active), step)).toBe(expected);
  });

  it("the n-th tab exists or nothing happens", () => {
    const s = strip(["a", "b", "c"], "a");
    expect(nthTabId(s, 3)).toBe("c");
    expect(nthTabId(s, 5)).toBeNull();
  });
});

describe("short labels", () => {
  it.each([
    ["SELECT 1", 30, "SELECT 1"],
    ["x".repeat(30), 30, "x".repeat(30)],
    ["x".repeat(31), 30, `${"x".repeat(30)}…`],
  ])("%s", (text, max, expected) => expect(shortLabel(text, max)).toBe(expected));
});
