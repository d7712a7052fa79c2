import { describe, expect, it, vi } from "vitest";
import { findShortcut, matchesShortcut, shortcutHelpRows, workspaceShortcuts, type KeyPress, type WorkspaceActions } from "./shortcutRules";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  code: "",
  metaKey: false,
  ctrlKey: false,
  shiftKey: false,
  altKey: false,
  ...mods,
});

describe("matching a key press", () => {
  it.each([
    [{ key: "t", mod: true }, press("t", { ctrlKey: true }), true],
    [{ key: "t", mod: true }, press("T", { metaKey: true }), true],
    [{ key: "t", mod: true }, press("t"), false],
    [{ key: "t", mod: true }, press("t", { ctrlKey: true, shiftKey: true }), false],
    [{ key: "t", mod: true }, press("t", { ctrlKey: true, altKey: true }), false],
    [{ key: "r", mod: true, shift: true }, press("R", { ctrlKey: true, shiftKey: true }), true],
    // With Shift, "]" reads "}" on common layouts: matched by the alias or by the physical key.
    [{ key: "]", aliases: ["}"], code: "BracketRight", mod: true, shift: true }, press("}", { ctrlKey: true, shiftKey: true }), true],
    [{ key: "]", code: "BracketRight", mod: true, shift: true }, press("å", { ctrlKey: true, shiftKey: true, code: "BracketRight" }), true],
    // Option+T on a Mac reads "†": the Alt forms also match the physical key.
    [{ key: "t", code: "KeyT", alt: true }, press("†", { altKey: true, code: "KeyT" }), true],
  ])("%j against %j", (entry, e, expected) => expect(matchesShortcut(entry, e)).toBe(expected));
});

describe("the workspace table", () => {
  const actions = (): WorkspaceActions => ({
    newChat: vi.fn(),
    closeTab: vi.fn(),
    nextTab: vi.fn(),
    previousTab: vi.fn(),
    nthTab: vi.fn(),
    toggleSidebar: vi.fn(),
    focusChat: vi.fn(),
    reconnect: vi.fn(),
    openSettings: vi.fn(),
    toggleHelp: vi.fn(),
  });

  it("runs every entry while typing, and Mod+5 asks for the fifth tab", () => {
    const a = actions();
    findShortcut(workspaceShortcuts(a, false), press("5", { ctrlKey: true }), true)?.run();
    expect(a.nthTab).toHaveBeenCalledWith(5);
  });

  it("binds the Alt forms only in the browser", () => {
    const a = actions();
    const altT = press("t", { altKey: true, code: "KeyT" });
    expect(findShortcut(workspaceShortcuts(a, false), altT, false)).toBeUndefined();
    findShortcut(workspaceShortcuts(a, true), altT, false)?.run();
    expect(a.newChat).toHaveBeenCalledOnce();
    findShortcut(workspaceShortcuts(a, true), press("3", { altKey: true, code: "Digit3" }), false)?.run();
    expect(a.nthTab).toHaveBeenCalledWith(3);
  });

  it("shows the keys that work in the current shell", () => {
    expect(shortcutHelpRows(false, false)[0]).toEqual({ caps: ["Ctrl", "T"], description: "New session" });
    expect(shortcutHelpRows(true, false)[1]!.caps).toEqual(["⌘", "W"]);
    expect(shortcutHelpRows(false, true)[4]).toEqual({ caps: ["Alt", "1 – 9"], description: "Switch to tab" });
    expect(shortcutHelpRows(false, true)[5]!.caps).toEqual(["Ctrl", "B"]);
  });
});
