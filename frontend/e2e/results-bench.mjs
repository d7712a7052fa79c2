// How quickly a big query result shows, read from Chromium's performance timeline, median of ten runs each:
//   - opening a result tab of 1,000 rows × 20 columns (a saved query clicked) until its first page is painted,
//     in all and from the backend's answer (the RunQuery call's responseEnd) on, which is the page's own part;
//   - a click on a column header until the sorted page is painted;
//   - a click on Chart until the 200-point bar chart is painted (the first run also loads the chart code);
//   - as a baseline, a click that selects a row until it is painted: the cost of one small frame right then.
// "Painted" is the frame after the DOM shows the expected state: a requestAnimationFrame callback, then a
// task queued from it, which runs once that frame has been produced.
//
//   TALVIN_BINARY=build/release/talvin node e2e/results-bench.mjs
import { launchBrowser, requireBinary, startServer } from "./harness.mjs";

const RUNS = 10;
const COLUMNS = 20;

// 1,000 rows of 20 columns: numbers, texts, dates and a decimal, so every cell form is drawn.
function wideSql() {
  const cols = [];
  for (let c = 1; c <= COLUMNS; c++) {
    const name = `c${String(c).padStart(2, "0")}`;
    const kind = c % 5;
    if (c === 2) cols.push(`'customer ' || (i * 7919 % 1000) AS ${name}`);
    else if (kind === 0) cols.push(`date('2024-01-01', '+' || (i % 365) || ' days') AS ${name}`);
    else if (kind === 1) cols.push(`i * ${c} % 977 AS ${name}`);
    else if (kind === 2) cols.push(`round(i * 1.37 + ${c}, 2) AS ${name}`);
    else if (kind === 3) cols.push(`'text value number ' || (i * ${c} % 101) AS ${name}`);
    else cols.push(`CASE WHEN i % 9 = 0 THEN NULL ELSE i * ${c} END AS ${name}`);
  }
  return `WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) SELECT ${cols.join(", ")} FROM n`;
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (xs) => `median ${median(xs).toFixed(1)} ms (min ${Math.min(...xs).toFixed(1)}, max ${Math.max(...xs).toFixed(1)})`;

// In the page: from the last click (its event time) until the frame after `ready()` first holds.
const untilPainted = (page, ready) =>
  page.evaluate(
    (readySource) =>
      new Promise((resolve) => {
        const isReady = new Function(`return (${readySource})();`);
        const done = () => {
          requestAnimationFrame(() =>
            setTimeout(() => {
              performance.mark("bench:painted");
              resolve(performance.now() - window.__benchClick);
            }),
          );
        };
        if (isReady()) return done();
        const observer = new MutationObserver(() => {
          if (!isReady()) return;
          observer.disconnect();
          done();
        });
        observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
      }),
    ready.toString(),
  );

const binary = requireBinary();
const server = await startServer(binary);
const browser = await launchBrowser();
try {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  await page.addInitScript(() => {
    document.addEventListener("click", (e) => (window.__benchClick = e.timeStamp), true);
  });
  await page.goto(server.url);
  await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).waitFor();
  await page.evaluate(async (sql) => {
    const App = window.talvin.backend.App;
    const [sample] = await App.ListConnections();
    await App.SaveQuery("query-saved-bench", sample.id, "Wide result", sql);
  }, wideSql());
  await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).click();
  await page.getByRole("img", { name: "Connected" }).waitFor();
  await page.getByRole("tab", { name: "Saved" }).click();
  const saved = page.getByRole("list", { name: "Saved queries" }).getByRole("button", { name: "Wide result", exact: true });

  const open = [];
  const openPage = [];
  const sort = [];
  const chart = [];
  const baseline = [];
  for (let run = 0; run < RUNS; run++) {
    await page.evaluate(() => performance.clearResourceTimings());
    await saved.click();
    open.push(
      await untilPainted(page, () => {
        // The grid draws the rows in view of the first page of 50 (the whole page when it is small).
        const table = document.querySelector("table[aria-label='Query result']");
        if (!table || table.querySelector("tbody tr")?.cells[0].textContent !== "1") return false;
        return table.getAttribute("aria-rowcount") === "51" || table.querySelectorAll("tbody tr").length === 50;
      }),
    );
    openPage.push(
      await page.evaluate(() => {
        const call = performance.getEntriesByType("resource").filter((e) => e.name.includes("/__talvin/call/RunQuery")).at(-1);
        return performance.getEntriesByName("bench:painted").at(-1).startTime - call.responseEnd;
      }),
    );

    // The baseline: the smallest update the grid paints (one row selected), measured the same way, so the
    // figures above can be read against what one frame costs on this machine at the moment.
    await page.getByRole("table", { name: "Query result" }).locator("tbody tr").nth(3).click();
    baseline.push(
      await untilPainted(page, () => document.querySelector("table[aria-label='Query result'] tbody tr:nth-child(4)")?.getAttribute("aria-selected") === "true"),
    );

    // Sorting by the second column (texts) and checking the first row changed to the smallest text.
    await page.getByRole("table", { name: "Query result" }).getByRole("button", { name: /c02/ }).click();
    sort.push(
      await untilPainted(page, () => {
        const th = [...document.querySelectorAll("table[aria-label='Query result'] th")].find((t) => t.textContent.startsWith("c02"));
        const first = document.querySelector("table[aria-label='Query result'] tbody tr td:nth-child(3)");
        return th?.getAttribute("aria-sort") === "ascending" && first?.textContent === "customer 0";
      }),
    );

    await page.getByRole("radio", { name: "Chart" }).click();
    chart.push(
      await untilPainted(page, () => document.querySelectorAll(".recharts-bar-rectangle path").length >= 200),
    );
    await page.getByRole("button", { name: /^Close tab / }).last().click();
    await page.getByRole("table", { name: "Query result" }).waitFor({ state: "detached" });
  }
  console.log(`result tab of 1,000 × ${COLUMNS} opened to first page painted: ${fmt(open)}`);
  console.log(`  of which from the backend's answer to the paint: ${fmt(openPage)}`);
  console.log(`sort click to sorted page painted: ${fmt(sort)}`);
  console.log(`baseline, a row selected (one small update painted): ${fmt(baseline)}`);
  console.log(`chart view of 200 points painted: ${fmt(chart)} (first run, with the chart code loading: ${chart[0].toFixed(1)} ms)`);
  await context.close();
} finally {
  await browser.close();
  await server.stop();
}
