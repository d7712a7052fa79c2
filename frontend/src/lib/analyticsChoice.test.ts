import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { isAnalyticsOptedOut, setAnalyticsOptOut, syncAnalyticsOptOut } from "./analytics";
import { scrubEvent, withoutFragment } from "./crashReports";

let runtime: FakeRuntime;
beforeEach(() => {
  localStorage.clear();
  runtime = installFakeRuntime();
});
afterEach(() => vi.restoreAllMocks());

describe("the analytics choice reaches the backend", () => {
  it("sends every change and keeps it in local storage", async () => {
    setAnalyticsOptOut(true);
    expect(isAnalyticsOptedOut()).toBe(true);
    setAnalyticsOptOut(false);
    expect(isAnalyticsOptedOut()).toBe(false);
    await Promise.resolve();
    expect(runtime.calls).toEqual([
      { operation: "SetAnalyticsOptOut", args: [true] },
      { operation: "SetAnalyticsOptOut", args: [false] },
    ]);
  });

  it("at start-up repeats an opt-out the page holds, and never turns analytics on by itself", () => {
    syncAnalyticsOptOut();
    expect(runtime.calls).toEqual([]);
    localStorage.setItem("analytics_opted_out", "true");
    syncAnalyticsOptOut();
    expect(runtime.calls).toEqual([{ operation: "SetAnalyticsOptOut", args: [true] }]);
  });
});

describe("crash reports from the page", () => {
  it("never carry the address's fragment (browser mode's token), and none go out after opting out", () => {
    expect(withoutFragment("http://127.0.0.1:5173/#token=abc")).toBe("http://127.0.0.1:5173/");
    expect(withoutFragment("talvin://app/")).toBe("talvin://app/");
    const event = { type: undefined, request: { url: "http://127.0.0.1:9/#token=5f1c" } };
    expect(scrubEvent({ ...event, request: { ...event.request } }, false)?.request?.url).toBe("http://127.0.0.1:9/");
    expect(scrubEvent({ ...event }, true)).toBeNull();
  });
});
