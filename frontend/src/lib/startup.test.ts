import { describe, expect, it, vi } from "vitest";
import { startWhenRuntimeReady, type StartupEnvironment } from "./startup";

function environment(present: boolean) {
  let readyListener: (() => void) | null = null;
  let timer: (() => void) | null = null;
  const warnings: string[] = [];
  const env: StartupEnvironment & { present: boolean } = {
    present,
    runtimePresent: () => env.present,
    onRuntimeReady(listener) {
      readyListener = listener;
      return () => {
        readyListener = null;
      };
    },
    setTimer(callback) {
      timer = callback;
      return () => {
        timer = null;
      };
    },
    warn: (message) => warnings.push(message),
  };
  return {
    env,
    warnings,
    announce: () => readyListener?.(),
    fireTimer: () => timer?.(),
    pending: () => ({ listening: readyListener !== null, timing: timer !== null }),
  };
}

describe("startWhenRuntimeReady", () => {
  it("starts at once when the runtime is already there, without waiting", () => {
    const t = environment(true);
    const initialise = vi.fn();
    startWhenRuntimeReady(t.env, initialise);
    expect(initialise).toHaveBeenCalledTimes(1);
    expect(t.pending()).toEqual({ listening: false, timing: false });
  });

  it("starts once when the runtime announces itself before the timer, and the timer does nothing", () => {
    const t = environment(false);
    const initialise = vi.fn();
    startWhenRuntimeReady(t.env, initialise);
    expect(initialise).not.toHaveBeenCalled();
    t.env.present = true;
    t.announce();
    t.announce();
    t.fireTimer();
    expect(initialise).toHaveBeenCalledTimes(1);
    expect(t.warnings).toEqual([]);
  });

  it("starts after the timer with a warning when the runtime never comes, and a late announcement does nothing", () => {
    const t = environment(false);
    const initialise = vi.fn();
    startWhenRuntimeReady(t.env, initialise);
    t.fireTimer();
    expect(initialise).toHaveBeenCalledTimes(1);
    expect(t.warnings).toEqual(["[Talvin] Timeout waiting for runtime, trying anyway..."]);
    t.announce();
    expect(initialise).toHaveBeenCalledTimes(1);
  });

  it("waits 1,000 ms in the browser environment", async () => {
    vi.useFakeTimers();
    try {
      const { browserStartupEnvironment } = await import("./startup");
      const initialise = vi.fn();
      const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
      startWhenRuntimeReady(browserStartupEnvironment("talvin:ready"), initialise);
      vi.advanceTimersByTime(999);
      expect(initialise).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      expect(initialise).toHaveBeenCalledTimes(1);
      window.dispatchEvent(new Event("talvin:ready"));
      expect(initialise).toHaveBeenCalledTimes(1);
      warn.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });
});
