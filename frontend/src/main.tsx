// The page's entry: hand the runtime the lossless parser, start analytics, then start the application once
// the shell's runtime is there (or after a second without it) — or show why it cannot start.
import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import App from "./App";
import { applyStoredThemeClass } from "./components/ThemeProvider";
import { InitError } from "./components/InitError";
import { setGlobalProperties, syncAnalyticsOptOut, trackAlways, initAnalytics } from "./lib/analytics";
import { startFirstRequests, appInfoOnce } from "./lib/firstRequests";
import { bindingDiagnostics, boundApp, installLosslessParser, RUNTIME_READY_EVENT } from "./lib/runtime";
import { browserStartupEnvironment, startWhenRuntimeReady } from "./lib/startup";
import "./index.css";

installLosslessParser();
applyStoredThemeClass();
initAnalytics();

function initialise() {
  installLosslessParser();
  console.log("[Talvin] Initializing...");
  const root = createRoot(document.getElementById("root")!);
  if (!boundApp()) {
    const diagnostics = bindingDiagnostics();
    console.error("[Talvin] The backend bindings are missing. Found on window.talvin:", diagnostics.availableKeys, diagnostics);
    root.render(<InitError diagnostics={diagnostics} />);
    return;
  }
  console.log("[Talvin] ✓ Bindings loaded successfully");
  // The first screen's calls go out before React renders.
  startFirstRequests();
  syncAnalyticsOptOut();
  appInfoOnce()
    .then((info) => {
      setGlobalProperties({ app_version: info.version, os: info.platform });
      trackAlways("app_start", { app_version: info.version, os: info.platform });
    })
    .catch(() => {});
  root.render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

startWhenRuntimeReady(browserStartupEnvironment(RUNTIME_READY_EVENT), initialise);
