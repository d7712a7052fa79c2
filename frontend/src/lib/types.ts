// The records the page exchanges with the backend. Field names are the JSON keys; times are milliseconds
// since the Unix epoch.
import type { ExactNumber } from "./json";

export type EngineType = "postgres" | "mysql" | "sqlite";

export interface Connection {
  id: number;
  name: string;
  type: string; // an engine key: "postgres", "mysql" or "sqlite"
  host: string;
  port: number; // 0 when unset
  database: string; // the database name, or the file path for SQLite
  username: string;
  passwordKey: string; // the stored password, encrypted
  connectionString: string;
  metadata: string; // JSON text: {"envLabel": ...}
  createdAt: number;
  updatedAt: number;
}
export type UserConnection = Connection;

export interface ConnectionInput {
  name: string;
  type: string;
  host?: string;
  port?: number;
  database?: string;
  username?: string;
  password?: string; // travels as a separate argument, never inside the record
  passwordKey?: string;
  connectionString?: string;
  metadata?: string;
}
export type NewUserConnection = ConnectionInput;

export interface AppInfo {
  name: string;
  version: string;
  platform: string;
}

export interface ColumnMeta {
  name: string;
  type: string;
  nullable: boolean;
  defaultValue: string | null;
  isPrimaryKey: boolean;
}

// One value of a result row: what the lossless parse produces.
export type CellValue = string | number | boolean | null | ExactNumber | CellValue[] | { [key: string]: CellValue };
export type Row = Record<string, CellValue>;

export interface TableDataResult {
  rows: Row[] | null;
  rowCount: number;
  totalRows: number;
  page: number;
  pageSize: number;
}

export interface RunQueryResult {
  rows: Row[] | null;
  // The column names in the statement's order; absent from answers of older versions.
  columns?: string[];
  rowCount: number;
  truncated: boolean;
  executionTimeMs: number;
}

export interface UpdateInfo {
  available: boolean;
  latestVersion: string;
  downloadURL: string;
}

// The Model settings as GetModelSettings answers them. The stored API key never comes back: only whether
// one is stored. `overrides` names, per field ("provider", "baseUrl", "model", "apiKey"), the environment
// variable that takes precedence over the stored value; `active` is the model chats use now (null when none
// is configured; an Ollama on this computer is not probed here); `relay` is "external" when chats go to the
// relay named by TALVIN_PROXY_URL, which these settings do not reach.
export type ModelProvider = "openai" | "anthropic";

export interface ActiveModel {
  provider: string;
  baseUrl: string;
  model: string; // empty: the first model the server lists
  source: string; // "environment", "settings" or "Ollama"
}

export interface ModelSettings {
  provider: string; // "" when none is stored
  baseUrl: string;
  model: string;
  hasApiKey: boolean;
  overrides: Partial<Record<ModelSettingsField, string>> | null;
  active: ActiveModel | null;
  relay: "embedded" | "external" | string;
}

export type ModelSettingsField = "provider" | "baseUrl" | "model" | "apiKey";

// What SaveModelSettings and TestModelSettings take. An empty `apiKey` keeps the stored key; `clearApiKey`
// removes it.
export interface ModelSettingsInput {
  provider: string;
  baseUrl: string;
  model: string;
  apiKey: string;
  clearApiKey: boolean;
}

export interface ModelTestResult {
  provider: string;
  model: string;
  answer: string;
}

export interface UpdateDebugInfo {
  scriptExists: boolean;
  scriptPath: string;
  scriptContent: string;
  logExists: boolean;
  logContent: string;
  dmgExists: boolean;
  dmgPath: string;
  exePath: string;
  appBundle: string;
  tempDir: string;
}

export interface ChatSession {
  id: string;
  connectionId: number;
  label: string;
  createdAt: number;
  updatedAt: number;
}

export interface PersistedChatMessage {
  id: string;
  sessionId: string;
  role: string;
  partsJson: string;
  model: string;
  createdAt: number;
}

export interface SavedQuery {
  id: string;
  connectionId: number;
  label: string;
  sql: string;
  createdAt: number;
}

export interface AgentToolCall {
  id: string;
  name: string;
  input: string;
}

export interface AgentToolResult {
  toolCallId: string;
  content: string;
}

export interface AgentMessage {
  role: string;
  text?: string;
  toolCalls?: AgentToolCall[];
  toolResults?: AgentToolResult[];
}

export interface ChatRequest {
  sessionId: string;
  connectionId: number;
  messages: AgentMessage[];
  contextTables: string[];
  readOnly: boolean;
}

export type TestResult = { success: true } | { success: false; error: string };
