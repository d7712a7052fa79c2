// Optional crash reports from the page. Only when the build names a crash-report address (VITE_SENTRY_DSN,
// empty by default) is the client library loaded, lazily, so a build without one never carries it and no
// request leaves the page. Reports follow the user's analytics choice: none while "analytics_opted_out"
// is "true" (read for every report). Console lines and the page address's fragment (where browser mode
// carries its token) never go out.
import type { ErrorEvent } from "@sentry/react";

const DSN = import.meta.env.VITE_SENTRY_DSN ? import.meta.env.VITE_SENTRY_DSN.trim() : "";

type SentryModule = typeof import("@sentry/react");

let sentry: SentryModule | null = null;
let started = false;

export function crashReportsEnabled(): boolean {
  return DSN !== "";
}

// Drops the fragment (and with it browser mode's token) from an address.
export function withoutFragment(url: string): string {
  const hash = url.indexOf("#");
  return hash < 0 ? url : url.slice(0, hash);
}

export function scrubEvent(event: ErrorEvent, optedOut: boolean): ErrorEvent | null {
  if (optedOut) return null;
  if (event.request?.url) event.request.url = withoutFragment(event.request.url);
  return event;
}

export function initCrashReports(isOptedOut: () => boolean): void {
  // Read where the build writes it in, so that a build without an address leaves the library out entirely.
  if (!import.meta.env.VITE_SENTRY_DSN || started || !crashReportsEnabled()) return;
  started = true;
  import("@sentry/react")
    .then((module) => {
      module.init({
        dsn: DSN,
        enabled: !isOptedOut(),
        integrations: [module.browserTracingIntegration()],
        tracesSampleRate: 0.1,
        sendDefaultPii: false,
        beforeSend: (event) => scrubEvent(event, isOptedOut()),
        beforeBreadcrumb: (crumb) => (crumb.category === "console" ? null : crumb),
      });
      sentry = module;
    })
    .catch((err) => console.warn("[crashReports] cannot load the crash-report client:", err));
}

// Reports a drawing failure caught by the error boundary (nothing when no client is running).
export function reportUiError(error: unknown, componentStack?: string | null): void {
  sentry?.captureException(error, componentStack ? { contexts: { react: { componentStack } } } : undefined);
}
