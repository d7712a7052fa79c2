// The shell's runtime object (window.talvin): the bound operations of App, event subscription and a few
// window services. Both shells install it before the page's scripts run and then dispatch "talvin:ready".
// Only lib/bridge.ts and the start-up code use this module; screens go through the bridge.
import { parseJSON } from "./json";

export type BoundOperation = (...args: unknown[]) => Promise<unknown>;

export interface TalvinRuntime {
  backend?: { App?: Record<string, BoundOperation> };
  runtime?: {
    EventsOn(name: string, cb: (payload: unknown) => void): () => void;
    WindowToggleMaximise(): void;
    Quit(): void;
    BrowserOpenURL(url: string): void;
  };
  // Turns the text of every answer and event payload into a value. The shell sets JSON.parse; the page
  // replaces it with its lossless parser before its first call.
  parseJSON?: (text: string) => unknown;
}

declare global {
  interface Window {
    talvin?: TalvinRuntime;
  }
}

export const RUNTIME_READY_EVENT = "talvin:ready";

export function runtimeObject(): TalvinRuntime | undefined {
  return typeof window === "undefined" ? undefined : window.talvin;
}

// Hands the runtime the page's lossless parser. Safe to call again (start-up calls it once at module start
// and again when a late runtime announces itself).
export function installLosslessParser(): boolean {
  const t = runtimeObject();
  if (!t) return false;
  t.parseJSON = parseJSON;
  return true;
}

// The bound App object, or undefined when the bindings did not load.
export function boundApp(): Record<string, BoundOperation> | undefined {
  return runtimeObject()?.backend?.App;
}

// What start-up reports when the bindings are missing.
export interface BindingDiagnostics {
  hasBridgeRoot: boolean;
  hasBackend: boolean;
  hasApp: boolean;
  availableKeys: string[];
}

export function bindingDiagnostics(): BindingDiagnostics {
  const t = runtimeObject();
  return {
    hasBridgeRoot: t !== undefined && t !== null,
    hasBackend: Boolean(t?.backend),
    hasApp: Boolean(t?.backend?.App),
    availableKeys: t ? Object.keys(t) : [],
  };
}

// Whether the page runs in a browser tab (`talvin serve` adds its runtime script to the page) rather than
// in the desktop window. The browser keeps some keys for itself (Ctrl+T, Ctrl+W, Ctrl+1..9).
export function isBrowserShell(): boolean {
  return typeof document !== "undefined" && document.querySelector('script[src="/__talvin/runtime.js"]') !== null;
}
