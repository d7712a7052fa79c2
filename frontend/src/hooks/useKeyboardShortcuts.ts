import { useEffect, useRef } from "react";
import { findShortcut, type Shortcut } from "./shortcutRules";

function isTyping(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false;
  return target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable;
}

// A window-level key handler: the first matching entry runs, the key's default action is suppressed.
export function useKeyboardShortcuts(table: readonly Shortcut[]) {
  const current = useRef(table);
  current.current = table;
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const entry = findShortcut(current.current, e, isTyping(e.target));
      if (!entry) return;
      e.preventDefault();
      e.stopPropagation();
      entry.run();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);
}
