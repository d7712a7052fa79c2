// Databases the workspace cases and benchmarks open besides the sample: a SQLite file with thousands of
// tables, made with the sqlite3 program, and saved connections made through the page's own bridge.
import { spawnSync } from "node:child_process";
import { join } from "node:path";
import { PG } from "./app.mjs";

// The name of table i (1-based) of the many-tables file: t0001, t0002, … (so name order is number order).
export const manyTableName = (i) => `t${String(i).padStart(4, "0")}`;

// A SQLite file in `dir` holding `count` small tables; returns its path.
export function makeManyTablesFile(dir, count) {
  const file = join(dir, `schema-${count}.db`);
  const statements = ["BEGIN;"];
  for (let i = 1; i <= count; i++) statements.push(`CREATE TABLE ${manyTableName(i)} (id INTEGER PRIMARY KEY, label TEXT NOT NULL);`);
  statements.push("COMMIT;");
  const run = spawnSync("sqlite3", [file], { input: statements.join("\n"), encoding: "utf8" });
  if (run.status !== 0) throw new Error(`sqlite3 could not make ${file}: ${run.stderr}`);
  return file;
}

// A SQLite file in `dir` holding the table `wide`: an id and 49 columns (every third a number, the others long
// texts) in 100 rows; returns its path.
export function makeWideTableFile(dir) {
  const file = join(dir, "wide.db");
  const columns = Array.from({ length: 49 }, (_, i) => `c${i + 1}`);
  const value = (c, i) => (c % 3 === 0 ? `${i * (c + 1)}` : `'value ${c + 1} of row ${i} ' || '${"abcdef0123456789".repeat(1 + (c % 4))}'`);
  const statements = ["BEGIN;", `CREATE TABLE wide (id INTEGER PRIMARY KEY, ${columns.map((c, i) => `${c} ${i % 3 === 0 ? "INTEGER" : "TEXT"}`).join(", ")});`];
  for (let i = 1; i <= 100; i++) statements.push(`INSERT INTO wide VALUES (${i}, ${columns.map((_, c) => value(c, i)).join(", ")});`);
  statements.push("COMMIT;");
  const run = spawnSync("sqlite3", [file], { input: statements.join("\n"), encoding: "utf8" });
  if (run.status !== 0) throw new Error(`sqlite3 could not make ${file}: ${run.stderr}`);
  return file;
}

// Saves a connection through the bridge and reloads the page so the connections screen lists it.
export async function saveConnection(page, input, password = "") {
  await page.evaluate(({ input, password }) => window.talvin.backend.App.CreateConnection(input, password), { input, password });
  await page.reload();
}

export const sqliteConnection = (name, file) => ({ name, type: "sqlite", host: "", port: 0, database: file, metadata: "" });

export const postgresConnection = (name, database = PG.database) => ({
  name,
  type: "postgres",
  host: PG.host,
  port: Number(PG.port),
  database,
  username: PG.user,
  metadata: '{"envLabel":"dev"}',
});
