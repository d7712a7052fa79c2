// The connection form's rules, kept apart from its drawing: the state it opens with, engine choice,
// validation, the request it sends and the fingerprint that ties a successful test to the tested values.
import { envMetadata, getEnvLabel, type EnvLabel } from "@/lib/envLabels";
import type { Connection, ConnectionInput, EngineType } from "@/lib/types";

export interface EngineOption {
  key: EngineType;
  label: string;
  defaultPort: string;
}

export const ENGINE_OPTIONS: readonly EngineOption[] = [
  { key: "postgres", label: "PostgreSQL", defaultPort: "5432" },
  { key: "mysql", label: "MySQL", defaultPort: "3306" },
  { key: "sqlite", label: "SQLite", defaultPort: "" },
];

export interface FormState {
  name: string;
  type: EngineType;
  host: string;
  port: string;
  database: string;
  username: string;
  password: string;
  connectionString: string;
  useConnectionString: boolean;
  envLabel: EnvLabel | undefined;
}

export type FieldName = "name" | "database" | "connectionString" | "host";
export type FormErrors = Partial<Record<FieldName, string>>;

function asEngine(type: string): EngineType {
  return type === "mysql" || type === "sqlite" || type === "postgres" ? type : "postgres";
}

export function initialFormState(connection?: Connection | null): FormState {
  if (!connection) {
    return {
      name: "",
      type: "postgres",
      host: "localhost",
      port: "5432",
      database: "",
      username: "",
      password: "",
      connectionString: "",
      useConnectionString: false,
      envLabel: undefined,
    };
  }
  const hasPort = typeof connection.port === "number";
  return {
    name: connection.name ?? "",
    type: connection.type ? asEngine(connection.type) : "postgres",
    host: connection.host || "localhost",
    port: hasPort ? String(connection.port) : "5432",
    database: connection.database ?? "",
    username: connection.username ?? "",
    password: "",
    connectionString: connection.connectionString ?? "",
    useConnectionString: (connection.connectionString ?? "") !== "",
    envLabel: getEnvLabel(connection),
  };
}

// Choosing an engine card (also the one already chosen): its default port, and back to Host & Port.
export function chooseEngine(state: FormState, type: EngineType): FormState {
  const option = ENGINE_OPTIONS.find((o) => o.key === type)!;
  return { ...state, type, port: option.defaultPort, useConnectionString: false };
}

export function validateForm(state: FormState): FormErrors {
  const errors: FormErrors = {};
  if (state.name.trim() === "") errors.name = "Connection name is required";
  if (state.type === "sqlite") {
    if (state.database.trim() === "") errors.database = "File path is required";
  } else if (state.useConnectionString) {
    if (state.connectionString.trim() === "") errors.connectionString = "Connection string is required";
  } else {
    if (state.host.trim() === "") errors.host = "Host is required";
    if (state.database.trim() === "") errors.database = "Database name is required";
  }
  return errors;
}

export function isFormValid(state: FormState): boolean {
  return Object.keys(validateForm(state)).length === 0;
}

// The port text read as a base-10 integer from its leading digits; undefined when it starts with none.
export function parsePort(text: string): number | undefined {
  const digits = /^\d+/.exec(text);
  return digits ? Number.parseInt(digits[0], 10) : undefined;
}

// The request for test and save: values as typed, only the fields of the chosen method.
export function buildRequest(state: FormState): ConnectionInput {
  const request: ConnectionInput = { name: state.name, type: state.type };
  const metadata = envMetadata(state.envLabel);
  if (metadata !== undefined) request.metadata = metadata;
  if (state.type === "sqlite") {
    request.database = state.database;
  } else if (state.useConnectionString) {
    request.connectionString = state.connectionString;
  } else {
    request.host = state.host;
    const port = parsePort(state.port);
    if (port !== undefined) request.port = port;
    request.database = state.database;
    if (state.username !== "") request.username = state.username;
    if (state.password !== "") request.password = state.password;
  }
  return request;
}

// What a successful test vouches for. Name and environment label are not part of it.
export function formFingerprint(state: FormState): string {
  if (state.type === "sqlite") return `sqlite:${state.database}`;
  if (state.useConnectionString) return `conn:${state.connectionString}`;
  return `host:${[state.type, state.host, state.port, state.database, state.username, state.password].join(":")}`;
}
