// Usage analytics through PostHog, relayed by the backend at the page's own origin. Without a project key
// (VITE_POSTHOG_KEY, empty by default) every call does nothing, the client library is never even loaded,
// and no request leaves the page. With a key the library loads lazily, so it never weighs on the first
// screen; calls made before it has loaded wait in order.
import type { PostHog } from "posthog-js";
import { setBackendAnalyticsOptOut } from "./bridge";
import { initCrashReports } from "./crashReports";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";

type Properties = Record<string, unknown>;

// Read where the build writes it in, so that a build without a key leaves the client library out entirely.
const PROJECT_KEY = import.meta.env.VITE_POSTHOG_KEY ? import.meta.env.VITE_POSTHOG_KEY.trim() : "";

let client: PostHog | null = null;
let pending: ((ph: PostHog) => void)[] | null = null;
let started = false;

function withClient(action: (ph: PostHog) => void): void {
  if (client) action(client);
  else if (pending) pending.push(action);
}

export function osFromUserAgent(userAgent: string): "macos" | "windows" | "linux" | "unknown" {
  if (userAgent.includes("Mac")) return "macos";
  if (userAgent.includes("Win")) return "windows";
  if (userAgent.includes("Linux")) return "linux";
  return "unknown";
}

export function isAnalyticsOptedOut(): boolean {
  return readStored(STORAGE_KEYS.analyticsOptedOut) === "true";
}

export function analyticsEnabled(): boolean {
  return PROJECT_KEY !== "";
}

export function initAnalytics(): void {
  if (started) return;
  started = true;
  const optedOut = isAnalyticsOptedOut();
  initCrashReports(isAnalyticsOptedOut);
  if (!import.meta.env.VITE_POSTHOG_KEY || !analyticsEnabled()) return;
  pending = [];
  const apiHost = import.meta.env.DEV && import.meta.env.VITE_POSTHOG_HOST ? import.meta.env.VITE_POSTHOG_HOST : window.location.origin;
  import("posthog-js")
    .then(({ default: posthog }) => {
      posthog.init(PROJECT_KEY, {
        api_host: apiHost,
        autocapture: false,
        capture_pageview: false,
        capture_pageleave: false,
        persistence: "localStorage",
        opt_out_capturing_by_default: optedOut,
        // Nothing is downloaded and run: no recorder, surveys, toolbar or remote configuration code.
        disable_external_dependency_loading: true,
        disable_session_recording: true,
        disable_surveys: true,
        // No feature flags: the backend relays only event ingestion.
        advanced_disable_flags: true,
      });
      posthog.register({ platform: "desktop", os: osFromUserAgent(navigator.userAgent) });
      client = posthog;
      const queued = pending ?? [];
      pending = null;
      for (const action of queued) action(posthog);
    })
    .catch((err) => {
      pending = null;
      console.warn("[analytics] cannot load the analytics client:", err);
    });
}

// Super properties sent with every later event.
export function setGlobalProperties(properties: Properties): void {
  withClient((ph) => ph.register(properties));
}

// Sends an event unless the user has opted out (checked on every call).
export function track(event: string, properties?: Properties): void {
  if (isAnalyticsOptedOut()) return;
  withClient((ph) => ph.capture(event, properties));
}

// Sends an event without the stored opt-out check: only for "app_start", "analytics_opted_out" and
// "analytics_opted_in". The client itself still drops events while its capturing is off.
export function trackAlways(event: string, properties?: Properties): void {
  withClient((ph) => ph.capture(event, properties));
}

// The backend's analytics relay follows the choice too: it forwards nothing while the user has opted out.
function tellBackend(optedOut: boolean): void {
  setBackendAnalyticsOptOut(optedOut).catch((err) => console.warn("[analytics] cannot record the choice in the backend:", err));
}

export function setAnalyticsOptOut(optedOut: boolean): void {
  if (optedOut) {
    // The last event goes out at once, ahead of the backend's refusal.
    withClient((ph) => ph.capture("analytics_opted_out", undefined, { send_instantly: true }));
    writeStored(STORAGE_KEYS.analyticsOptedOut, "true");
    withClient((ph) => ph.opt_out_capturing());
    tellBackend(true);
  } else {
    writeStored(STORAGE_KEYS.analyticsOptedOut, "false");
    tellBackend(false);
    withClient((ph) => ph.opt_in_capturing());
    trackAlways("analytics_opted_in");
  }
}

// Once the backend can be called: a choice to opt out that the page holds reaches the backend too (the
// backend keeps it across restarts; an opt-in is only ever sent by setAnalyticsOptOut).
export function syncAnalyticsOptOut(): void {
  if (isAnalyticsOptedOut()) tellBackend(true);
}
