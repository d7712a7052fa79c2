// How quick the workspace stays on big data, read from Chromium's performance timeline (element timing of the
// first row of a page or of the Schema list, and long tasks), median of 10:
//   1. a click on "Next page" to the new page painted, at 25 and at 100 rows a page, on a PostgreSQL table of
//      200,000 rows; beside it, interleaved in the same page, a baseline that fetches the same page with the
//      same call and writes it as a plain HTML table, and the ratio (the machine's load cancels out);
//   2. the same at 100 rows of a table of 50 columns holding long texts;
//   3. the Schema list of a SQLite file with 2,000 tables: from the click on the Schema tab to its rows painted,
//      and from "Refresh connection" (a new session, the 2,000 names listed again) to the rows painted;
//   4. the longest task on the page's main thread during each series (the aim: none above 100 ms).
// The PostgreSQL tables live in the test server's database talvin_workspace_bench, made on the first run
// with psql and kept. Not part of `make test`.
//
//   TALVIN_BINARY=build/release/talvin node e2e/bench-workspace.mjs
import { spawnSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, requireBinary, startServer } from "./harness.mjs";
import { PG } from "./app.mjs";
import { clickToPaint, longestText, median } from "./timeline.mjs";
import { makeManyTablesFile, postgresConnection, saveConnection, sqliteConnection } from "./workspaceFixtures.mjs";

const RUNS = 10;
const DATABASE = "talvin_workspace_bench";

function psql(database, sql) {
  const run = spawnSync("psql", ["-X", "-q", "-v", "ON_ERROR_STOP=1", "-At", "-h", PG.host, "-p", PG.port, "-U", PG.user, "-d", database, "-c", sql], {
    env: { ...process.env, PGPASSWORD: PG.password },
    encoding: "utf8",
  });
  if (run.status !== 0) throw new Error(`psql: ${run.stderr}`);
  return run.stdout.trim();
}

function ensureTables() {
  if (psql(PG.database, `SELECT count(*) FROM pg_database WHERE datname = '${DATABASE}'`) === "0") psql(PG.database, `CREATE DATABASE ${DATABASE}`);
  if (psql(DATABASE, "SELECT count(*) FROM pg_tables WHERE tablename = 'bench_ready'") === "1") return;
  console.log("making the benchmark tables (once)...");
  psql(DATABASE, "DROP TABLE IF EXISTS rows_200k, wide_50");
  psql(
    DATABASE,
    `CREATE TABLE rows_200k AS SELECT g AS id, 'customer ' || g AS name, (g * 7919) % 1000 AS qty,
       round(((g % 10000) * 0.37)::numeric, 2) AS price, timestamptz '2024-01-01 00:00:00+00' + g * interval '37 seconds' AS created,
       g % 3 = 0 AS flag, md5(g::text)::uuid AS ref, 'note ' || repeat(md5(g::text), 2) AS note
     FROM generate_series(1, 200000) g`,
  );
  psql(DATABASE, "ALTER TABLE rows_200k ADD PRIMARY KEY (id)");
  const cols = Array.from({ length: 49 }, (_, i) =>
    i % 3 === 0 ? `g * ${i + 1} AS c${i + 1}` : `'value ${i + 1} of row ' || g || ' ' || repeat(md5((g + ${i})::text), ${1 + (i % 4)}) AS c${i + 1}`,
  );
  psql(DATABASE, `CREATE TABLE wide_50 AS SELECT g AS id, ${cols.join(", ")} FROM generate_series(1, 2000) g`);
  psql(DATABASE, "ALTER TABLE wide_50 ADD PRIMARY KEY (id)");
  for (const sql of ["VACUUM ANALYZE rows_200k", "VACUUM ANALYZE wide_50", "CREATE TABLE bench_ready (n int)"]) psql(DATABASE, sql);
}

// The baseline, run side by side in the same page: a button of our own whose click fetches the same page with
// the same bound call and writes it as a plain HTML table (every value as its text) over the screen, its
// first cell marked for element timing. What the viewer costs beyond it is React, our cell forms and styles.
const installBaseline = (page) =>
  page.evaluate(() => {
    const button = document.createElement("button");
    button.id = "bench-baseline";
    button.textContent = "baseline";
    button.style.cssText = "position:fixed;right:0;bottom:0;z-index:99";
    const sheet = document.createElement("div");
    sheet.style.cssText = "position:fixed;inset:0 0 40px 0;overflow:auto;background:#fff;z-index:98;display:none;font:13px sans-serif";
    document.body.append(button, sheet);
    button.addEventListener("click", async () => {
      const { session, table, pageNo, size } = window.__baselineArgs;
      const data = await window.talvin.backend.App.GetTableData(session, table, pageNo, size, "", "", 30);
      const names = Object.keys(data.rows[0]);
      const text = (v) => (v === null ? "NULL" : typeof v === "object" ? String(v.value ?? JSON.stringify(v)) : String(v));
      const head = `<tr>${names.map((n) => `<th>${n}</th>`).join("")}</tr>`;
      const body = data.rows
        .map((r, i) => `<tr><td${i === 0 ? ' elementtiming="baseline-page"' : ""}>${(pageNo - 1) * size + i + 1}</td>${names.map((n) => `<td>${text(r[n]).replace(/</g, "&lt;")}</td>`).join("")}</tr>`)
        .join("");
      sheet.innerHTML = `<table><thead>${head}</thead><tbody>${body}</tbody></table>`;
      sheet.style.display = "block";
    });
  });

async function baseline(page, session, table, pageNo, size) {
  await page.evaluate((args) => (window.__baselineArgs = args), { session, table, pageNo, size });
  const m = await clickToPaint(page, page.locator("#bench-baseline"), "baseline-page");
  await page.evaluate(() => (document.querySelector("#bench-baseline").nextElementSibling.style.display = "none"));
  return m;
}

const fmt = (x) => x.toFixed(1);

async function pagingSeries(page, server, table, size) {
  await page.getByRole("button", { name: `${size} rows per page` }).click();
  await page.getByText(new RegExp(`^Rows 1–${size} of`)).waitFor();
  const session = server.log.flatMap((l) => /CreateSession: session created sessionId=(\S+)/.exec(l)?.[1] ?? []).at(-1);
  const ui = [];
  const base = [];
  let longest = 0;
  let baseLongest = 0;
  for (let i = 0; i < RUNS; i++) {
    const r = await clickToPaint(page, page.getByRole("button", { name: "Next page" }), "table-page");
    await page.getByText(new RegExp(`^Rows ${((i + 1) * size + 1).toLocaleString("en-US")}–`)).waitFor();
    ui.push(r.ms);
    longest = Math.max(longest, r.longest);
    const b = await baseline(page, session, table, i + 2, size);
    base.push(b.ms);
    baseLongest = Math.max(baseLongest, b.longest);
  }
  console.log(
    `${table}, ${size} rows a page: click to painted median ${fmt(median(ui))} ms (min ${fmt(Math.min(...ui))}, max ${fmt(Math.max(...ui))}), ` +
      `longest task ${longestText(longest)}; baseline (same call, plain HTML table) ${fmt(median(base))} ms, longest task ${longestText(baseLongest)}; ` +
      `ratio ${(median(ui) / median(base)).toFixed(2)}`,
  );
}

ensureTables();
const binary = requireBinary();
const server = await startServer(binary);
const browser = await launchBrowser();
const dir = mkdtempSync(join(tmpdir(), "talvin-bench-"));
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(server.url);
  await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).waitFor();
  await saveConnection(page, postgresConnection("Workspace bench", DATABASE), PG.password);
  await saveConnection(page, sqliteConnection("Two thousand tables", makeManyTablesFile(dir, 2000)));

  await installBaseline(page);
  // 1 and 2: paging.
  await page.getByRole("button", { name: "Workspace bench", exact: true }).click();
  await page.getByRole("img", { name: "Connected" }).waitFor();
  await page.getByRole("tab", { name: "Schema" }).click();
  for (const [table, sizes] of [
    ["rows_200k", [25, 100]],
    ["wide_50", [100]],
  ]) {
    await page.getByRole("button", { name: table, exact: true }).click();
    await page.getByRole("table", { name: table }).waitFor();
    for (const size of sizes) {
      const first = page.getByRole("button", { name: "First page" });
      if (await first.isEnabled()) await first.click();
      await pagingSeries(page, server, table, size);
    }
  }

  // 3: the Schema list of 2,000 tables.
  await page.getByRole("button", { name: "Back to Connections" }).click();
  await page.getByRole("button", { name: "Two thousand tables", exact: true }).click();
  await page.getByRole("img", { name: "Connected" }).waitFor();
  const tabClick = [];
  const reload = [];
  let longest = 0;
  for (let i = 0; i < RUNS; i++) {
    await page.getByRole("tab", { name: "History" }).click();
    const r = await clickToPaint(page, page.getByRole("tab", { name: "Schema" }), "schema-row");
    tabClick.push(r.ms);
    longest = Math.max(longest, r.longest);
  }
  for (let i = 0; i < RUNS; i++) {
    const r = await clickToPaint(page, page.getByRole("button", { name: "Refresh connection" }), "schema-row");
    reload.push(r.ms);
    longest = Math.max(longest, r.longest);
  }
  console.log(
    `Schema list of 2,000 tables: Schema tab click to rows painted median ${fmt(median(tabClick))} ms (max ${fmt(Math.max(...tabClick))}); ` +
      `Refresh connection (new session, tables listed again) to rows painted median ${fmt(median(reload))} ms (max ${fmt(Math.max(...reload))}); ` +
      `rows in the page: ${await page.locator('[aria-label="Tables"] > li').count()}; longest task ${longestText(longest)}`,
  );
  await context.close();
} finally {
  await browser.close();
  await server.stop();
  rmSync(dir, { recursive: true, force: true });
}
// Nothing is left to wait for; a handle of the browser driver would otherwise keep the process alive.
process.exit(0);
