// The page's only way to the backend: one asynchronous function per bound operation of App. What each
// function does when its call fails is part of its contract (some log and return a default, most rethrow
// the backend's error text). Rejections carry the backend's error text as a plain string.
import { boundApp, runtimeObject } from "./runtime";
import { readStored, STORAGE_KEYS, writeStored } from "./storage";
import type {
  AppInfo,
  ChatRequest,
  ChatSession,
  ColumnMeta,
  Connection,
  ConnectionInput,
  ModelSettings,
  ModelSettingsInput,
  ModelTestResult,
  PersistedChatMessage,
  RunQueryResult,
  SavedQuery,
  TableDataResult,
  TestResult,
  UpdateDebugInfo,
  UpdateInfo,
} from "./types";

export const DEFAULT_QUERY_TIMEOUT_SECONDS = 30;

// Calls one bound operation by name. Rejects with a text when the bindings are missing.
export async function call<T = unknown>(operation: string, ...args: unknown[]): Promise<T> {
  const fn = boundApp()?.[operation];
  if (typeof fn !== "function") throw `the backend operation ${operation} is not available`;
  return (await fn(...args)) as T;
}

// The text of a rejection: the backend rejects with plain text; anything else is turned into text.
export function errorText(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  if (err === null || err === undefined) return "";
  return String(err);
}

function passwordOf(input: ConnectionInput): string {
  return input.password ?? "";
}

export async function getAppInfo(): Promise<AppInfo> {
  try {
    return await call<AppInfo>("GetAppInfo");
  } catch (err) {
    console.error("Failed to get app info:", err);
    return { name: "Talvin", version: "2.0.0", platform: "desktop" };
  }
}

export function browseForSQLiteFile(): Promise<string> {
  return call<string>("BrowseForSQLiteFile");
}

export async function listConnections(): Promise<Connection[]> {
  try {
    return (await call<Connection[] | null>("ListConnections")) ?? [];
  } catch (err) {
    console.error("Failed to list connections:", err);
    return [];
  }
}

export function createConnection(input: ConnectionInput): Promise<Connection> {
  return call<Connection>("CreateConnection", input, passwordOf(input));
}

// Logs and rethrows, so that a failed edit is not taken for a saved one (the form shows the error and stays
// open).
export async function updateConnection(id: number, input: ConnectionInput): Promise<Connection> {
  try {
    return await call<Connection>("UpdateConnection", id, input, passwordOf(input));
  } catch (err) {
    console.error("Failed to update connection:", err);
    throw err;
  }
}

export async function deleteConnection(id: number): Promise<boolean> {
  try {
    await call("DeleteConnection", id);
    return true;
  } catch (err) {
    console.error("Failed to delete connection:", err);
    return false;
  }
}

// The checks made before a connection test reaches the backend; null when the input passes them.
export function connectionTestPrecheck(input: ConnectionInput): TestResult | null {
  if (input.type === "postgres" || input.type === "mysql") {
    const connectionString = input.connectionString ?? "";
    if (connectionString !== "") {
      if (!connectionString.includes("://")) return { success: false, error: "Invalid connection string format" };
    } else if (!input.host || !input.database) {
      return { success: false, error: "Host and database are required" };
    }
    return null;
  }
  if (input.type === "sqlite") {
    if (!input.database) return { success: false, error: "Database path is required" };
    return { success: true };
  }
  return null;
}

// Tests a connection; never throws. Without an id the given values are tested (TestConnectionInput); with
// one, the saved connection with the given password (TestConnection).
export async function testConnection(input: ConnectionInput, id?: number): Promise<TestResult> {
  const early = connectionTestPrecheck(input);
  if (early) return early;
  try {
    if (id !== undefined) await call("TestConnection", id, passwordOf(input));
    else await call("TestConnectionInput", input, passwordOf(input));
    return { success: true };
  } catch (err) {
    return { success: false, error: errorText(err) || "Connection test failed" };
  }
}

export function createSession(connectionId: number): Promise<string> {
  return call<string>("CreateSession", connectionId);
}

export function closeSession(sessionId: string): Promise<void> {
  return call<void>("CloseSession", sessionId);
}

export async function listTables(sessionId: string): Promise<string[]> {
  return (await call<string[] | null>("ListTables", sessionId)) ?? [];
}

export function normalizeColumnMeta(column: Partial<ColumnMeta> & { name: string }): ColumnMeta {
  return {
    name: column.name,
    type: column.type ?? "",
    nullable: Boolean(column.nullable),
    defaultValue: column.defaultValue ?? null,
    isPrimaryKey: Boolean(column.isPrimaryKey),
  };
}

export async function getTableSchema(sessionId: string, tableName: string): Promise<ColumnMeta[]> {
  const columns = (await call<ColumnMeta[] | null>("GetTableSchema", sessionId, tableName)) ?? [];
  return columns.map(normalizeColumnMeta);
}

// The backend keeps a table's row count for a while; `recount` (the viewer's refresh and Retry) counts again.
export function getTableData(
  sessionId: string,
  tableName: string,
  page: number,
  pageSize: number,
  sortCol = "",
  sortDir: "asc" | "desc" | "" = "",
  recount = false,
): Promise<TableDataResult> {
  const args = [sessionId, tableName, page, pageSize, sortCol, sortDir, getQueryTimeout()];
  return call<TableDataResult>("GetTableData", ...(recount ? [...args, true] : args));
}

export function runQuery(sessionId: string, sql: string): Promise<RunQueryResult> {
  return call<RunQueryResult>("RunQuery", sessionId, sql, getQueryTimeout());
}

export function startChat(request: ChatRequest): Promise<void> {
  return call<void>("StartChat", request);
}

export function stopChat(sessionId: string): Promise<void> {
  return call<void>("StopChat", sessionId);
}

export function submitApproval(callId: string, approved: boolean): Promise<void> {
  return call<void>("SubmitApproval", callId, approved);
}

export function createChatSession(id: string, connectionId: number, label: string): Promise<ChatSession> {
  return call<ChatSession>("CreateChatSession", id, connectionId, label);
}

export async function listChatSessions(connectionId: number): Promise<ChatSession[]> {
  return (await call<ChatSession[] | null>("ListChatSessions", connectionId)) ?? [];
}

export function updateChatSessionLabel(id: string, label: string): Promise<void> {
  return call<void>("UpdateChatSessionLabel", id, label);
}

export function deleteChatSession(id: string): Promise<void> {
  return call<void>("DeleteChatSession", id);
}

export function saveChatMessage(message: PersistedChatMessage): Promise<void> {
  return call<void>("SaveChatMessage", message);
}

export async function listChatMessages(sessionId: string): Promise<PersistedChatMessage[]> {
  return (await call<PersistedChatMessage[] | null>("ListChatMessages", sessionId)) ?? [];
}

export function saveQuery(id: string, connectionId: number, label: string, sql: string): Promise<SavedQuery> {
  return call<SavedQuery>("SaveQuery", id, connectionId, label, sql);
}

export async function listSavedQueries(connectionId: number): Promise<SavedQuery[]> {
  return (await call<SavedQuery[] | null>("ListSavedQueries", connectionId)) ?? [];
}

export function deleteSavedQuery(id: string): Promise<void> {
  return call<void>("DeleteSavedQuery", id);
}

export async function checkForUpdates(): Promise<UpdateInfo> {
  const none = { available: false, latestVersion: "", downloadURL: "" };
  try {
    return (await call<UpdateInfo | null>("CheckForUpdates")) ?? none;
  } catch {
    return none;
  }
}

export function prepareUpdate(): Promise<void> {
  return call<void>("PrepareUpdate");
}

export function applyUpdate(): Promise<void> {
  return call<void>("ApplyUpdate");
}

export function submitFeedback(message: string, category: string): Promise<void> {
  return call<void>("SubmitFeedback", message, category);
}

// Tells the backend the user's analytics choice: while opted out, its analytics relay forwards nothing.
export function setBackendAnalyticsOptOut(optedOut: boolean): Promise<void> {
  return call<void>("SetAnalyticsOptOut", optedOut);
}

// The Model section of Settings. All three rethrow the backend's text (a bad base URL, an unknown provider,
// the provider's own answer to a test).
export function getModelSettings(): Promise<ModelSettings> {
  return call<ModelSettings>("GetModelSettings");
}

export function saveModelSettings(input: ModelSettingsInput): Promise<void> {
  return call<void>("SaveModelSettings", input);
}

export function testModelSettings(input: ModelSettingsInput): Promise<ModelTestResult> {
  return call<ModelTestResult>("TestModelSettings", input);
}

export async function getUpdateDebugInfo(): Promise<UpdateDebugInfo> {
  try {
    return await call<UpdateDebugInfo>("GetUpdateDebugInfo");
  } catch (err) {
    console.error("Failed to get update debug info:", err);
    return {
      scriptExists: false,
      scriptPath: "",
      scriptContent: "",
      logExists: false,
      logContent: "",
      dmgExists: false,
      dmgPath: "",
      exePath: "",
      appBundle: "",
      tempDir: "",
    };
  }
}

// The query time-out in seconds: the integer the stored text begins with when it is greater than 0, else 30.
export function getQueryTimeout(): number {
  const stored = readStored(STORAGE_KEYS.queryTimeoutSeconds);
  const seconds = stored === null ? Number.NaN : Number.parseInt(stored, 10);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : DEFAULT_QUERY_TIMEOUT_SECONDS;
}

export function setQueryTimeout(seconds: number): void {
  writeStored(STORAGE_KEYS.queryTimeoutSeconds, String(seconds));
}

// Shell services beside the bound operations.

// Subscribes to a backend event; returns the unsubscribe function (a no-op when there is no runtime).
export function onEvent<T = unknown>(name: string, listener: (payload: T) => void): () => void {
  const events = runtimeObject()?.runtime;
  if (!events) return () => {};
  return events.EventsOn(name, (payload) => listener(payload as T));
}

export function quitApp(): void {
  runtimeObject()?.runtime?.Quit();
}

export function toggleMaximise(): void {
  runtimeObject()?.runtime?.WindowToggleMaximise();
}

export function openExternalURL(url: string): void {
  runtimeObject()?.runtime?.BrowserOpenURL(url);
}
