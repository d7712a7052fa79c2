import { describe, expect, it } from "vitest";
import type { Connection } from "@/lib/types";
import { buildRequest, chooseEngine, formFingerprint, initialFormState, parsePort, validateForm, type FormState } from "./formRules";

const base = initialFormState();
const form = (changes: Partial<FormState>): FormState => ({ ...base, ...changes });

function stored(changes: Partial<Connection>): Connection {
  return {
    id: 7,
    name: "Orders",
    type: "postgres",
    host: "db.internal",
    port: 6432,
    database: "orders",
    username: "app",
    passwordKey: "v1:secret",
    connectionString: "",
    metadata: '{"envLabel":"staging"}',
    createdAt: 1,
    updatedAt: 2,
    ...changes,
  };
}

describe("opening the form", () => {
  it("starts a new connection on PostgreSQL at localhost:5432", () => {
    expect(base).toEqual({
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
    });
  });

  it.each<[string, Partial<Connection>, Partial<FormState>]>([
    ["a host connection", {}, { name: "Orders", host: "db.internal", port: "6432", username: "app", password: "", envLabel: "staging" }],
    ["port 0 shown as 0", { port: 0 }, { port: "0" }],
    ["an empty host as localhost", { host: "" }, { host: "localhost" }],
    ["an empty type as postgres", { type: "" }, { type: "postgres" }],
    ["a stored connection string", { connectionString: "mysql://u@h/d", type: "mysql" }, { useConnectionString: true, type: "mysql" }],
    ["a SQLite file", { type: "sqlite", host: "", port: 0, database: "/data/a.db" }, { type: "sqlite", database: "/data/a.db" }],
    ["metadata without a known label", { metadata: '{"envLabel":"prod"}' }, { envLabel: undefined }],
  ])("edits %s", (_, record, expected) => {
    expect(initialFormState(stored(record))).toMatchObject(expected);
  });
});

describe("choosing an engine", () => {
  it("sets the engine's port even over a typed one, returns to Host & Port and keeps the rest", () => {
    const typed = form({ port: "6543", useConnectionString: true, database: "orders", name: "X" });
    expect(chooseEngine(typed, "mysql")).toMatchObject({ type: "mysql", port: "3306", useConnectionString: false, database: "orders", name: "X" });
    expect(chooseEngine(typed, "sqlite")).toMatchObject({ type: "sqlite", port: "", database: "orders" });
    expect(chooseEngine(form({ port: "1" }), "postgres").port).toBe("5432");
  });
});

describe("validateForm", () => {
  it.each<[string, Partial<FormState>, Record<string, string>]>([
    ["a complete host form", { name: "A", database: "d" }, {}],
    ["a blank name", { name: "  ", database: "d" }, { name: "Connection name is required" }],
    ["host and database blank", { name: "A", host: " ", database: "" }, { host: "Host is required", database: "Database name is required" }],
    ["SQLite without a path", { name: "A", type: "sqlite", database: " " }, { database: "File path is required" }],
    ["SQLite ignores the host", { name: "A", type: "sqlite", host: "", database: "/a.db" }, {}],
    ["a blank connection string", { name: "A", useConnectionString: true, connectionString: " " }, { connectionString: "Connection string is required" }],
    ["a connection string ignores host and database", { name: "A", useConnectionString: true, connectionString: "x", host: "" }, {}],
    ["port, username and password are never checked", { name: "A", database: "d", port: "abc", username: "", password: "" }, {}],
  ])("%s", (_, changes, errors) => {
    expect(validateForm(form(changes))).toEqual(errors);
  });
});

describe("buildRequest", () => {
  it.each<[string, Partial<FormState>, object]>([
    [
      "Host & Port with everything",
      { name: " Orders ", host: " db ", port: "6432", database: "orders", username: "app", password: "pw", envLabel: "dev" },
      { name: " Orders ", type: "postgres", host: " db ", port: 6432, database: "orders", username: "app", password: "pw", metadata: '{"envLabel":"dev"}' },
    ],
    ["no username or password, empty port", { name: "A", port: "", database: "d" }, { name: "A", type: "postgres", host: "localhost", database: "d" }],
    ["a port with trailing text", { name: "A", port: "54x", database: "d" }, { name: "A", type: "postgres", host: "localhost", port: 54, database: "d" }],
    ["a port that starts with no digit", { name: "A", port: "x54", database: "d" }, { name: "A", type: "postgres", host: "localhost", database: "d" }],
    [
      "a connection string sends only the string",
      { name: "A", type: "mysql", useConnectionString: true, connectionString: "mysql://u:p@h/d", database: "d", username: "u", password: "p" },
      { name: "A", type: "mysql", connectionString: "mysql://u:p@h/d" },
    ],
    ["SQLite sends the path", { name: "S", type: "sqlite", database: "/data/a.db", host: "localhost", password: "x" }, { name: "S", type: "sqlite", database: "/data/a.db" }],
  ])("%s", (_, changes, request) => {
    expect(buildRequest(form(changes))).toEqual(request);
  });

  it.each([
    ["5432", 5432],
    ["007", 7],
    ["", undefined],
    [" 5432", undefined],
  ])("port %j reads as %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });
});

describe("formFingerprint", () => {
  const tested = form({ name: "A", host: "h", port: "5432", database: "d", username: "u", password: "p" });
  it("ignores the name and the environment label", () => {
    expect(formFingerprint({ ...tested, name: "B", envLabel: "production" })).toBe(formFingerprint(tested));
  });
  it.each<keyof FormState>(["host", "port", "database", "username", "password"])("changes with %s", (key) => {
    expect(formFingerprint({ ...tested, [key]: "other" })).not.toBe(formFingerprint(tested));
  });
  it.each<[Partial<FormState>, string]>([
    [{ type: "sqlite", database: "/a.db" }, "sqlite:/a.db"],
    [{ useConnectionString: true, connectionString: "postgres://x" }, "conn:postgres://x"],
    [{ host: "h", port: "1", database: "d", username: "u", password: "p" }, "host:postgres:h:1:d:u:p"],
    [{ type: "mysql", host: "h", port: "", database: "d", username: "", password: "" }, "host:mysql:h::d::"],
  ])("%j gives %j", (changes, text) => {
    expect(formFingerprint(form(changes))).toBe(text);
  });
});
