// A runtime object for component and wrapper tests: each bound operation answers from a table the test sets,
// and every call is recorded. (End-to-end tests run the real shell and backend.)
import type { BoundOperation } from "@/lib/runtime";

export type Answer = unknown | ((...args: unknown[]) => unknown);

export interface FakeRuntime {
  calls: { operation: string; args: unknown[] }[];
  answer(operation: string, answer: Answer): void;
  reject(operation: string, error: unknown): void;
  // Delivers a backend event to the page's subscribers, as a shell would.
  emit(name: string, payload?: unknown): void;
  opened: string[]; // the addresses handed to BrowserOpenURL
}

export function installFakeRuntime(): FakeRuntime {
  const answers = new Map<string, { ok: boolean; value: Answer }>();
  const calls: FakeRuntime["calls"] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const opened: string[] = [];
  const App = new Proxy({} as Record<string, BoundOperation>, {
    get: (_, operation: string) =>
      async (...args: unknown[]) => {
        calls.push({ operation, args });
        const entry = answers.get(operation);
        if (!entry) return null;
        const value = typeof entry.value === "function" ? (entry.value as (...a: unknown[]) => unknown)(...args) : entry.value;
        if (!entry.ok) throw value;
        return value;
      },
  });
  window.talvin = {
    backend: { App },
    runtime: {
      EventsOn: (name, cb) => {
        const set = listeners.get(name) ?? new Set();
        listeners.set(name, set);
        set.add(cb);
        return () => set.delete(cb);
      },
      WindowToggleMaximise() {},
      Quit() {},
      BrowserOpenURL: (url) => opened.push(url),
    },
    parseJSON: JSON.parse,
  };
  return {
    calls,
    answer: (operation, value) => answers.set(operation, { ok: true, value }),
    reject: (operation, error) => answers.set(operation, { ok: false, value: error }),
    emit: (name, payload = null) => {
      for (const cb of [...(listeners.get(name) ?? [])]) cb(payload);
    },
    opened,
  };
}
