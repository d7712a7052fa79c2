// The table viewer on a table of ten million rows (the table `big` that bench/bigdata_bench generates into
// the test servers' database talvin_bench_bigdata), read from Chromium's performance timeline: for each
// engine, the time from a click to the page painted for
//   - opening the table (the row count taken first),
//   - the next page, ten times (the count kept by the backend; median),
//   - the last page, a sort by the primary key and a sort by an unindexed column,
//   - five quick clicks on "Next page" without waiting (only the last answer may be painted, never an older
//     one after it),
//   - Refresh (counts again);
// with, for each, the longest main-thread task and the longest gap between two animation frames (a frozen
// frame would show as a long gap), and screenshots of the viewer while a sort loads and after it.
// Not part of `make test`; the table must exist (run bench/bigdata_bench once, or its --only= form).
//
//   TALVIN_BINARY=build/release/talvin node e2e/bench-bigtable.mjs [postgres|mysql]
import { join } from "node:path";
import { launchBrowser, requireBinary, screenshotDir, startServer } from "./harness.mjs";
import { PG } from "./app.mjs";
import { arm, clickToPaint, longestText, median, ms, readMeasure } from "./timeline.mjs";
import { postgresConnection, saveConnection } from "./workspaceFixtures.mjs";

const DATABASE = "talvin_bench_bigdata";
const engines = {
  postgres: { name: "Big table (PostgreSQL)", input: postgresConnection("Big table (PostgreSQL)", DATABASE), password: PG.password },
  mysql: {
    name: "Big table (MariaDB)",
    input: { name: "Big table (MariaDB)", type: "mysql", host: "127.0.0.1", port: 33069, database: DATABASE, username: "talvin", metadata: "" },
    password: "talvin-test",
  },
};
const chosen = process.argv[2] ? [process.argv[2]] : Object.keys(engines);
const shots = screenshotDir();

const rangeText = (page) => page.getByText(/^Rows \d/).innerText();
const row = (label, m) =>
  `  ${label.padEnd(34)} ${ms(m.ms).padStart(10)}   longest task ${longestText(m.longest).padEnd(16)} longest frame gap ${ms(m.gap)}`;

const binary = requireBinary();
const server = await startServer(binary);
const browser = await launchBrowser();
try {
  for (const key of chosen) {
    const engine = engines[key];
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    await page.goto(server.url);
    await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).waitFor();
    await saveConnection(page, engine.input, engine.password);
    await page.getByRole("button", { name: engine.name, exact: true }).click();
    await page.getByRole("img", { name: "Connected" }).waitFor();
    await page.getByRole("tab", { name: "Schema" }).click();
    console.log(`${engine.name}: ten million rows`);

    const open = await clickToPaint(page, page.getByRole("button", { name: "big", exact: true }), "table-page");
    console.log(row("open the table (count, page 1)", open));
    const size = await clickToPaint(page, page.getByRole("button", { name: "100 rows per page" }), "table-page");
    console.log(row("100 rows a page", size));

    const next = [];
    let longest = 0;
    let gap = 0;
    for (let i = 0; i < 10; i++) {
      const m = await clickToPaint(page, page.getByRole("button", { name: "Next page" }), "table-page");
      next.push(m.ms);
      longest = Math.max(longest, m.longest);
      gap = Math.max(gap, m.gap);
    }
    console.log(row("next page (median of 10)", { ms: median(next), longest, gap }) + `   (min ${ms(Math.min(...next))}, max ${ms(Math.max(...next))})`);

    console.log(row("last page", await clickToPaint(page, page.getByRole("button", { name: "Last page" }), "table-page")));
    console.log(`    ${await rangeText(page)}`);
    const header = (name) => page.getByRole("table", { name: "big" }).getByRole("columnheader", { name: new RegExp(`^.*${name}`) }).getByRole("button");
    console.log(row("sort by id (primary key)", await clickToPaint(page, header("id"), "table-page")));

    // The unindexed sort takes seconds: photograph its wait, then its answer.
    await arm(page, "table-page");
    await header("qty").click();
    await page.waitForTimeout(800);
    await page.screenshot({ path: join(shots, `bigtable-${key}-sorting.png`) });
    console.log(row("sort by qty (no index)", await readMeasure(page)));
    await page.screenshot({ path: join(shots, `bigtable-${key}-sorted.png`) });

    // Back to the natural order, then five quick clicks: only the last page may be painted after the click.
    await clickToPaint(page, header("qty"), "table-page");
    await clickToPaint(page, header("qty"), "table-page");
    await arm(page, "table-page");
    for (let i = 0; i < 5; i++) await page.getByRole("button", { name: "Next page" }).click({ delay: 0 });
    // Done once row 501 (page 6) has been painted; an older page painted after it would show below.
    const quick = await readMeasure(page, () => window.__bench.painted.some((p) => p.text === "501"));
    await page.waitForTimeout(1000);
    quick.painted = await page.evaluate(() => window.__bench.painted);
    const painted = quick.painted.map((p) => p.text);
    const last = quick.painted.at(-1);
    console.log(
      row("five quick next-page clicks", { ...quick, ms: last.at }) +
        `   pages painted: ${painted.map((t) => `#${t}`).join(", ")}; shown: ${await rangeText(page)}`,
    );
    const firstRows = painted.map(Number);
    if (firstRows.at(-1) !== 501 || firstRows.some((n, i) => i > 0 && n <= firstRows[i - 1]))
      throw new Error(`an older page was painted after a newer one, or the last is not page 6: ${painted.join(", ")}`);

    console.log(row("refresh (counts again)", await clickToPaint(page, page.getByRole("button", { name: "Refresh", exact: true }), "table-page")));
    await page.screenshot({ path: join(shots, `bigtable-${key}.png`) });
    await context.close();
  }
  console.log(`screenshots: ${shots}`);
} finally {
  await browser.close();
  await server.stop();
}
// Nothing is left to wait for; a handle of the browser driver would otherwise keep the process alive.
process.exit(0);
