import { describe, expect, it } from "vitest";
import {
  AVATAR_COLORS,
  avatarColorIndex,
  connectionAddress,
  engineDisplayName,
  filterConnections,
  getAvatarColor,
  getInitials,
  savedConnectionsText,
} from "./connectionRules";

describe("avatars", () => {
  it.each([
    ["ab", 5], // 97 × 31 + 98 = 3105
    ["", 0],
    ["a", 7], // 97
    // The hash wraps at 2^32: a long name must still give the colour of the unsigned remainder.
    ["Production Database Cluster West", avatarIndexByBigInt("Production Database Cluster West")],
    ["数据库", avatarIndexByBigInt("数据库")],
  ])("%j takes colour pair %i", (name, index) => {
    expect(avatarColorIndex(name)).toBe(index);
    expect(getAvatarColor(name)).toBe(AVATAR_COLORS[index]);
  });

  it.each([
    ["analytics", "AN"],
    ["Production DB", "PD"],
    ["my_local-db", "ML"],
    ["  spaced   out  ", "SO"],
    ["a", "A"],
    ["--__--", "--"],
    ["éclair", "ÉC"],
    ["one two three", "OT"],
  ])("initials of %j are %j", (name, initials) => {
    expect(getInitials(name)).toBe(initials);
  });
});

function avatarIndexByBigInt(name: string): number {
  let h = 0n;
  for (let i = 0; i < name.length; i++) h = (h * 31n + BigInt(name.charCodeAt(i))) % 2n ** 32n;
  return Number(h % 10n);
}

describe("filterConnections", () => {
  const connections = [
    { name: "Sample Store (SQLite)", host: "", database: "/home/u/.talvin/sample.db" },
    { name: "Orders  db", host: "db.internal", database: "orders" },
    { name: "Analytics", host: "10.0.0.5", database: "warehouse  db" },
    { name: "Billing", host: "BILLING.example.com", database: "billing" },
  ];
  it.each([
    ["", 4],
    ["   ", 4],
    ["sample", 1],
    ["SAMPLE", 1],
    ["  db", 2], // two spaces then db: only "Orders  db" and "warehouse  db"
    ["billing.example", 1], // host, lower-cased on both sides
    ["10.0.0", 1],
    [" db", 2],
    ["billing ", 0], // an outer space is kept
    ["nothing", 0],
  ])("%j matches %i", (search, count) => {
    expect(filterConnections(connections, search)).toHaveLength(count);
  });

  it("keeps the backend's order", () => {
    expect(filterConnections(connections, "  db").map((c) => c.name)).toEqual(["Orders  db", "Analytics"]);
  });
});

describe("card texts", () => {
  it.each([
    [{ host: "db.example.com", port: 5432, database: "app" }, "db.example.com:5432"],
    [{ host: "db.example.com", port: 0, database: "app" }, "db.example.com"],
    [{ host: "", port: 0, database: "/data/shop.db" }, "/data/shop.db"],
    [{ host: "", port: 3306, database: "" }, "—"],
  ])("address of %j is %j", (c, text) => {
    expect(connectionAddress(c)).toBe(text);
  });

  it.each([
    [0, "0 saved connections"],
    [1, "1 saved connection"],
    [2, "2 saved connections"],
  ])("footer for %i", (count, text) => {
    expect(savedConnectionsText(count)).toBe(text);
  });

  it.each([
    ["postgres", "PostgreSQL"],
    ["mssql", "SQL Server"],
    ["oracle", "oracle"],
  ])("engine %s is shown as %s", (type, name) => {
    expect(engineDisplayName(type)).toBe(name);
  });
});
