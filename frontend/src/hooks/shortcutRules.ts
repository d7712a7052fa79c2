// Matching key presses against the workspace's shortcut table.

export interface ShortcutKeys {
  key: string; // the key value, compared ignoring case
  aliases?: readonly string[]; // other key values of the same key (with Shift, "]" reads "}")
  code?: string; // the physical key, accepted as well
  mod?: boolean; // Command or Control
  shift?: boolean;
  alt?: boolean;
}

export interface Shortcut extends ShortcutKeys {
  allowInInputs?: boolean;
  run: () => void;
}

export interface KeyPress {
  key: string;
  code: string;
  metaKey: boolean;
  ctrlKey: boolean;
  shiftKey: boolean;
  altKey: boolean;
}

export function matchesShortcut(entry: ShortcutKeys, e: KeyPress): boolean {
  if (Boolean(entry.mod) !== (e.metaKey || e.ctrlKey)) return false;
  if (Boolean(entry.shift) !== e.shiftKey) return false;
  if (Boolean(entry.alt) !== e.altKey) return false;
  if (entry.code !== undefined && e.code === entry.code) return true;
  const key = e.key.toLowerCase();
  return key === entry.key.toLowerCase() || (entry.aliases ?? []).some((a) => a.toLowerCase() === key);
}

// The first entry that matches, skipping those not allowed while typing when a text field has the focus.
export function findShortcut<T extends ShortcutKeys & { allowInInputs?: boolean }>(
  table: readonly T[],
  e: KeyPress,
  typing: boolean,
): T | undefined {
  return table.find((entry) => (!typing || entry.allowInInputs) && matchesShortcut(entry, e));
}

// The workspace's actions and the keys that run them. The browser keeps Ctrl+T, Ctrl+W and Ctrl+1..9 for
// itself, so there the same actions also answer to Alt with the same keys (matched by the physical key too,
// since Option on a Mac changes the key value).
export interface WorkspaceActions {
  newChat: () => void;
  closeTab: () => void;
  nextTab: () => void;
  previousTab: () => void;
  nthTab: (n: number) => void;
  toggleSidebar: () => void;
  focusChat: () => void;
  reconnect: () => void;
  openSettings: () => void;
  toggleHelp: () => void;
}

export function workspaceShortcuts(a: WorkspaceActions, browser: boolean): Shortcut[] {
  const digits = Array.from({ length: 9 }, (_, i) => i + 1);
  const table: Shortcut[] = [
    { key: "t", mod: true, run: a.newChat },
    { key: "w", mod: true, run: a.closeTab },
    { key: "]", aliases: ["}"], code: "BracketRight", mod: true, shift: true, run: a.nextTab },
    { key: "[", aliases: ["{"], code: "BracketLeft", mod: true, shift: true, run: a.previousTab },
    ...digits.map((n) => ({ key: String(n), mod: true, run: () => a.nthTab(n) })),
    { key: "b", mod: true, run: a.toggleSidebar },
    { key: "l", mod: true, run: a.focusChat },
    { key: "r", mod: true, shift: true, run: a.reconnect },
    { key: ",", mod: true, run: a.openSettings },
    { key: "/", mod: true, run: a.toggleHelp },
  ];
  if (browser) {
    table.push(
      { key: "t", code: "KeyT", alt: true, run: a.newChat },
      { key: "w", code: "KeyW", alt: true, run: a.closeTab },
      ...digits.map((n) => ({ key: String(n), code: `Digit${n}`, alt: true, run: () => a.nthTab(n) })),
    );
  }
  return table.map((entry) => ({ ...entry, allowInInputs: true }));
}

export interface HelpRow {
  caps: string[];
  description: string;
}

// The rows of the shortcut help, with the keys that work in this shell.
export function shortcutHelpRows(mac: boolean, browser: boolean): HelpRow[] {
  const mod = mac ? "⌘" : "Ctrl";
  // In a browser the Alt forms are the ones that reach the page.
  const taken = browser ? (mac ? "⌥" : "Alt") : mod;
  return [
    { caps: [taken, "T"], description: "New session" },
    { caps: [taken, "W"], description: "Close current tab" },
    { caps: [mod, "Shift", "]"], description: "Next tab" },
    { caps: [mod, "Shift", "["], description: "Previous tab" },
    { caps: [taken, "1 – 9"], description: "Switch to tab" },
    { caps: [mod, "B"], description: "Toggle sidebar" },
    { caps: [mod, "L"], description: "Focus chat input" },
    { caps: [mod, "Shift", "R"], description: "Reconnect / refresh tables" },
    { caps: [mod, ","], description: "Open settings" },
    { caps: [mod, "/"], description: "Show this help" },
  ];
}
