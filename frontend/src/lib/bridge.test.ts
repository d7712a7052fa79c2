import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import {
  deleteConnection,
  getAppInfo,
  getQueryTimeout,
  getTableSchema,
  listConnections,
  setQueryTimeout,
  testConnection,
  updateConnection,
} from "./bridge";
import type { ConnectionInput } from "./types";

let runtime: FakeRuntime;
beforeEach(() => {
  runtime = installFakeRuntime();
  vi.spyOn(console, "error").mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe("testConnection", () => {
  it.each<[string, ConnectionInput, object]>([
    ["a string without ://", { name: "a", type: "postgres", connectionString: "host=x" }, { success: false, error: "Invalid connection string format" }],
    ["no host", { name: "a", type: "mysql", host: "", database: "d" }, { success: false, error: "Host and database are required" }],
    ["no database", { name: "a", type: "postgres", host: "h" }, { success: false, error: "Host and database are required" }],
    ["SQLite without a path", { name: "a", type: "sqlite", database: "" }, { success: false, error: "Database path is required" }],
    ["SQLite with any path, without the backend", { name: "a", type: "sqlite", database: "/no/such/dir/x.db" }, { success: true }],
  ])("answers %s before calling anything", async (_, input, result) => {
    expect(await testConnection(input)).toEqual(result);
    expect(runtime.calls).toEqual([]);
  });

  it("tests the form's values with TestConnectionInput, and a saved connection by id with TestConnection", async () => {
    const input = { name: "a", type: "postgres", host: "h", database: "d", password: "pw" };
    expect(await testConnection(input)).toEqual({ success: true });
    expect(await testConnection({ name: "a", type: "postgres", connectionString: "postgres://h/d" }, 4)).toEqual({ success: true });
    expect(await testConnection({ name: "a", type: "oracle" })).toEqual({ success: true });
    expect(runtime.calls).toEqual([
      { operation: "TestConnectionInput", args: [input, "pw"] },
      { operation: "TestConnection", args: [4, ""] },
      { operation: "TestConnectionInput", args: [{ name: "a", type: "oracle" }, ""] },
    ]);
  });

  it.each<[unknown, string]>([
    ['connect: failed to ping postgres: password authentication failed for user "talvin"', 'connect: failed to ping postgres: password authentication failed for user "talvin"'],
    [new Error("boom"), "boom"],
    ["", "Connection test failed"],
    [undefined, "Connection test failed"],
  ])("turns the rejection %j into the failure %j", async (rejection, error) => {
    runtime.reject("TestConnectionInput", rejection);
    expect(await testConnection({ name: "a", type: "postgres", host: "h", database: "d" })).toEqual({ success: false, error });
  });
});

describe("wrapper failures", () => {
  it("falls back where the contract says so", async () => {
    for (const op of ["GetAppInfo", "ListConnections", "DeleteConnection"]) runtime.reject(op, "store is closed");
    expect(await getAppInfo()).toEqual({ name: "Talvin", version: "2.0.0", platform: "desktop" });
    expect(await listConnections()).toEqual([]);
    expect(await deleteConnection(3)).toBe(false);
    expect(console.error).toHaveBeenCalledWith("Failed to get app info:", "store is closed");
    expect(console.error).toHaveBeenCalledWith("Failed to list connections:", "store is closed");
    expect(console.error).toHaveBeenCalledWith("Failed to delete connection:", "store is closed");
  });

  it("rethrows a failed update, so that it is not taken for a saved one", async () => {
    runtime.reject("UpdateConnection", "connection 9 not found");
    await expect(updateConnection(9, { name: "x", type: "sqlite", database: "/a.db", password: "s" })).rejects.toBe("connection 9 not found");
    expect(runtime.calls[0]).toEqual({ operation: "UpdateConnection", args: [9, { name: "x", type: "sqlite", database: "/a.db", password: "s" }, "s"] });
    expect(console.error).toHaveBeenCalledWith("Failed to update connection:", "connection 9 not found");
  });

  it("reads a null list as empty and normalises columns", async () => {
    runtime.answer("ListConnections", null);
    runtime.answer("GetTableSchema", [{ name: "id", type: "INTEGER", nullable: false, isPrimaryKey: true }]);
    expect(await listConnections()).toEqual([]);
    expect(await getTableSchema("s", "t")).toEqual([{ name: "id", type: "INTEGER", nullable: false, defaultValue: null, isPrimaryKey: true }]);
  });
});

describe("getQueryTimeout", () => {
  it.each<[string | null, number]>([
    [null, 30],
    ["45", 45],
    ["0", 30],
    ["-5", 30],
    ["abc", 30],
    ["", 30],
    ["12abc", 12],
    ["7.9", 7],
  ])("stored %j gives %i", (stored, seconds) => {
    if (stored !== null) window.localStorage.setItem("query_timeout_seconds", stored);
    expect(getQueryTimeout()).toBe(seconds);
  });

  it("stores what Settings chooses", () => {
    setQueryTimeout(120);
    expect(window.localStorage.getItem("query_timeout_seconds")).toBe("120");
    expect(getQueryTimeout()).toBe(120);
  });
});
