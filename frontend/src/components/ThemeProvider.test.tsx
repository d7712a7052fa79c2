import { act, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { resolveTheme, storedTheme, ThemeProvider, useTheme } from "./ThemeProvider";

// A controllable prefers-color-scheme query.
function systemScheme(dark: boolean) {
  const listeners = new Set<() => void>();
  const query = {
    get matches() {
      return dark;
    },
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
  };
  window.matchMedia = (() => query) as unknown as typeof window.matchMedia;
  return {
    set(next: boolean) {
      dark = next;
      listeners.forEach((fn) => fn());
    },
  };
}

function Probe() {
  const { theme, resolvedTheme, setTheme } = useTheme();
  return (
    <button type="button" onClick={() => setTheme("light")}>
      {theme}/{resolvedTheme}
    </button>
  );
}

afterEach(() => document.documentElement.classList.remove("dark"));

describe("theme", () => {
  it.each([
    ["dark", "dark"],
    ["light", "light"],
    ["system", "system"],
    ["Dark", "system"],
    ["blue", "system"],
    [null, "system"],
  ])("stored %j is the mode %j", (stored, mode) => {
    if (stored !== null) window.localStorage.setItem("theme", stored);
    expect(storedTheme()).toBe(mode);
  });

  it.each([
    ["system", true, "dark"],
    ["system", false, "light"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ] as const)("%s with a dark system preference %s resolves to %s", (mode, prefersDark, resolved) => {
    expect(resolveTheme(mode, prefersDark)).toBe(resolved);
  });

  it("follows the system live in system mode, and stores a choice at once", () => {
    const scheme = systemScheme(false);
    render(
      <ThemeProvider>
        <Probe />
      </ThemeProvider>,
    );
    expect(screen.getByRole("button")).toHaveTextContent("system/light");
    expect(document.documentElement).not.toHaveClass("dark");
    act(() => scheme.set(true));
    expect(screen.getByRole("button")).toHaveTextContent("system/dark");
    expect(document.documentElement).toHaveClass("dark");
    act(() => screen.getByRole("button").click());
    expect(window.localStorage.getItem("theme")).toBe("light");
    expect(document.documentElement).not.toHaveClass("dark");
  });
});
