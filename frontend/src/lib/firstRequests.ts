// The first screen's backend calls, started as soon as the bindings are there (before React's first render)
// so that their answers are on the way while the page draws. GetAppInfo is asked once per page load; the
// connection list of the start is handed to the first `useConnections` that mounts, and every later load
// asks again.
import { getAppInfo, listConnections } from "./bridge";
import type { AppInfo, Connection } from "./types";

let appInfo: Promise<AppInfo> | undefined;
let firstConnections: Promise<Connection[]> | undefined;

export function startFirstRequests(): void {
  firstConnections = listConnections();
  appInfo = getAppInfo();
}

// The program's name, platform and version: the answer asked for at the start, or a call of its own when
// the page did not start through `startFirstRequests` (a test rendering one component).
export function appInfoOnce(): Promise<AppInfo> {
  appInfo ??= getAppInfo();
  return appInfo;
}

// The connection list asked for at the start, once; afterwards (or when none was started) a new call.
export function takeFirstConnections(): Promise<Connection[]> {
  const started = firstConnections;
  firstConnections = undefined;
  return started ?? listConnections();
}
