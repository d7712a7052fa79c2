// The page's start: at once when the shell's runtime is already there, else on the first of the
// runtime-ready event and a 1,000 ms timer, and never twice.
export interface StartupEnvironment {
  runtimePresent(): boolean;
  onRuntimeReady(listener: () => void): () => void;
  setTimer(callback: () => void, ms: number): () => void;
  warn(message: string): void;
}

export const RUNTIME_WAIT_MS = 1000;

export function startWhenRuntimeReady(env: StartupEnvironment, initialise: () => void): void {
  if (env.runtimePresent()) {
    initialise();
    return;
  }
  let started = false;
  let stopListening = () => {};
  let cancelTimer = () => {};
  const start = () => {
    if (started) return;
    started = true;
    stopListening();
    cancelTimer();
    initialise();
  };
  stopListening = env.onRuntimeReady(start);
  cancelTimer = env.setTimer(() => {
    if (started) return;
    if (!env.runtimePresent()) env.warn("[Talvin] Timeout waiting for runtime, trying anyway...");
    start();
  }, RUNTIME_WAIT_MS);
}

export function browserStartupEnvironment(readyEvent: string): StartupEnvironment {
  return {
    runtimePresent: () => Boolean(window.talvin),
    onRuntimeReady(listener) {
      window.addEventListener(readyEvent, listener);
      return () => window.removeEventListener(readyEvent, listener);
    },
    setTimer(callback, ms) {
      const id = window.setTimeout(callback, ms);
      return () => window.clearTimeout(id);
    },
    warn: (message) => console.warn(message),
  };
}
