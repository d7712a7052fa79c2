// The page's local-storage keys, and reads and writes that never throw (storage can be unavailable or full;
// every key has a default).
export const STORAGE_KEYS = {
  theme: "theme",
  queryTimeoutSeconds: "query_timeout_seconds",
  analyticsOptedOut: "analytics_opted_out",
} as const;

// The workspace split's layout name (the split-panel component stores its own format under it).
export const PANEL_LAYOUT_ID = "talvin-panels";

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch (err) {
    console.warn(`[storage] cannot store ${key}:`, err);
  }
}
