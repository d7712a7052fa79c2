// Query result tabs: a saved query's result in its SELECT order, the chart and its switch, a 1,000-row result,
// save as query and re-run.
import assert from "node:assert/strict";
import { card, hidden, openSample, shootBoth, visible, withApp } from "../app.mjs";

export const REVENUE_SQL =
  "SELECT c.name AS category, ROUND(SUM(oi.quantity * oi.unit_price), 2) AS revenue, COUNT(DISTINCT oi.order_id) AS orders\n" +
  "FROM categories c\nJOIN products p ON p.category_id = c.id\nJOIN order_items oi ON oi.product_id = p.id\n" +
  "GROUP BY c.name\nORDER BY revenue DESC";
// 1,500 rows of which the backend returns 1,000 (truncated): a day label and two numbers.
export const THOUSAND_SQL =
  "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)\n" +
  "SELECT date('2024-01-01', '+' || i || ' days') AS day, i * 37 % 1000 AS visits, i * 1500 AS bytes FROM n";

// Saves the statements under the sample connection, through the backend as the page would.
export async function saveQueries(page, queries) {
  await page.evaluate(async (list) => {
    const App = window.talvin.backend.App;
    const [sample] = await App.ListConnections();
    for (const [id, label, sql] of list) await App.SaveQuery(id, sample.id, label, sql);
  }, queries);
}

export const resultGrid = (page) => page.getByRole("table", { name: "Query result" });
const headerNames = (page) =>
  resultGrid(page)
    .locator("thead th .font-semibold")
    .allInnerTexts();
const stats = (page) => page.getByLabel("Result statistics");
const runQueryCalls = (server) => server.log.filter((l) => l.includes("[App] RunQuery: sessionId=")).length;

export default [
  [
    "a saved revenue query opens in SELECT order, charts as bars and lines, saves and re-runs",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await saveQueries(page, [["query-saved-e2e-revenue", "Revenue per category", REVENUE_SQL]]);
        await openSample(page);
        await page.getByRole("tab", { name: "Saved" }).click();
        const saved = page.getByRole("list", { name: "Saved queries" });
        await saved.getByRole("button", { name: "Revenue per category", exact: true }).click();
        await visible(resultGrid(page));
        // The statement's order, not the rows' sorted keys (category, orders, revenue).
        assert.deepEqual(await headerNames(page), ["category", "revenue", "orders"]);
        assert.equal(await stats(page).innerText(), `5 rows · 3 cols · ${/(\d+)ms$/.exec(await stats(page).innerText())[1]}ms`);
        const firstRow = await resultGrid(page).locator("tbody tr").first().locator("td").allInnerTexts();
        assert.deepEqual(firstRow, ["1", "Electronics", (3485.98).toLocaleString("en-US"), "42"]);
        await shootBoth(page, "results-table");

        // The SQL opens whole, highlighted, with its copy button.
        await page.getByRole("button", { name: "Show SQL" }).click();
        await visible(page.locator("pre code.hljs .hljs-keyword").first());
        await shootBoth(page, "results-sql");
        await page.getByRole("button", { name: "Hide SQL" }).click();

        // Sorting is on the page: revenue ascending puts Home & Garden first; the sort survives a re-run.
        await resultGrid(page).getByRole("button", { name: /revenue/ }).click();
        assert.equal(await resultGrid(page).locator("tbody tr").first().locator("td").nth(1).innerText(), "Home & Garden");
        const before = runQueryCalls(server);
        await page.getByRole("button", { name: "Re-run" }).click();
        for (let waited = 0; runQueryCalls(server) === before && waited < 5000; waited += 50) await page.waitForTimeout(50);
        await page.waitForFunction(() => document.querySelector("button[aria-label='Re-run']")?.disabled === false);
        assert.equal(runQueryCalls(server), before + 1);
        assert.equal(await resultGrid(page).getByRole("columnheader", { name: /revenue/ }).getAttribute("aria-sort"), "ascending");
        assert.equal(await resultGrid(page).locator("tbody tr").first().locator("td").nth(1).innerText(), "Home & Garden");

        // Copy as TSV: the result's own order, not the sorted one.
        await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
        await page.getByRole("button", { name: "Copy as TSV" }).click();
        await visible(page.getByRole("button", { name: "Copied" }));
        const tsv = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
        assert.equal(tsv[0], "category\trevenue\torders");
        assert.equal(tsv[1], "Electronics\t3485.98\t42");
        assert.equal(tsv.length, 6);

        // The chart: bars of revenue and orders over the categories; then lines.
        await page.getByRole("radio", { name: "Chart" }).click();
        const chart = page.getByRole("img", { name: "Bar chart of revenue, orders by category" });
        await visible(chart);
        await visible(chart.locator(".recharts-bar-rectangle path"));
        assert.equal(await chart.locator(".recharts-bar-rectangle").count(), 10);
        await shootBoth(page, "results-chart-bar");
        // The last active series cannot be switched off.
        const series = page.getByRole("group", { name: "Series" });
        await series.getByRole("button", { name: "orders" }).click();
        await visible(page.getByRole("img", { name: "Bar chart of revenue by category" }));
        await series.getByRole("button", { name: "revenue" }).click();
        assert.equal(await series.getByRole("button", { name: "revenue" }).getAttribute("aria-pressed"), "true");
        await series.getByRole("button", { name: "orders" }).click();
        await page.getByRole("radio", { name: "Line" }).click();
        const lines = page.getByRole("img", { name: "Line chart of revenue, orders by category" });
        await visible(lines.locator(".recharts-line-curve").first());
        assert.equal(await lines.locator(".recharts-line-curve").count(), 2);
        await shootBoth(page, "results-chart-line");
        // Back to the table and to the chart again: it starts over as bars.
        await page.getByRole("radio", { name: "Table" }).click();
        await visible(resultGrid(page));
        await page.getByRole("radio", { name: "Chart" }).click();
        await visible(page.getByRole("img", { name: "Bar chart of revenue, orders by category" }));
        await page.getByRole("radio", { name: "Table" }).click();

        // Save as query: the name starts as the SQL's first 50 characters; the saved list gains the new name.
        await page.getByRole("button", { name: "Save query" }).click();
        const dialog = page.getByRole("dialog", { name: "Save query" });
        const name = dialog.getByRole("textbox", { name: "Query name" });
        assert.equal(await name.inputValue(), `${REVENUE_SQL.slice(0, 50)}…`);
        await name.fill("  ");
        assert.equal(await dialog.getByRole("button", { name: "Save" }).isDisabled(), true);
        await name.fill("Revenue, again");
        await shootBoth(page, "results-save-dialog");
        await name.press("Enter");
        await hidden(dialog);
        await visible(page.getByText("Query saved"));
        await visible(saved.getByRole("button", { name: "Revenue, again", exact: true }));
        const stored = await page.evaluate(async () => {
          const App = window.talvin.backend.App;
          const [sample] = await App.ListConnections();
          return (await App.ListSavedQueries(sample.id)).map((q) => [q.label, q.sql]);
        });
        assert.deepEqual(stored[0], ["Revenue, again", REVENUE_SQL]);
        watch.check();
      }),
  ],
  [
    "a 1,000-row result pages by fifty and charts its first 200 rows",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await saveQueries(page, [["query-saved-e2e-days", "Fifteen hundred days", THOUSAND_SQL]]);
        await openSample(page);
        await page.getByRole("tab", { name: "Saved" }).click();
        await page.getByRole("list", { name: "Saved queries" }).getByRole("button", { name: "Fifteen hundred days", exact: true }).click();
        await visible(resultGrid(page));
        assert.match(await stats(page).innerText(), /^1,000 rows ?\(truncated\) · 3 cols · \d+ms$/);
        assert.deepEqual(await headerNames(page), ["day", "visits", "bytes"]);
        await visible(page.getByText("Rows 1–50 of 1,000"));
        const pages = page.getByRole("navigation", { name: "Pages" });
        assert.deepEqual(await pages.getByRole("button", { name: /^Page / }).allInnerTexts(), ["1", "2", "3", "4", "5"]);
        await visible(pages.getByText("…20"));
        // Dates as sent; bytes grouped.
        assert.deepEqual(await resultGrid(page).locator("tbody tr").first().locator("td").allInnerTexts(), ["1", "2024-01-02", "37", "1,500"]);
        await shootBoth(page, "results-thousand");

        // Descending by visits, nulls none; the first page shows the largest.
        await resultGrid(page).getByRole("button", { name: /visits/ }).click();
        await resultGrid(page).getByRole("button", { name: /visits/ }).click();
        assert.equal(await resultGrid(page).locator("tbody tr").first().locator("td").nth(2).innerText(), "999");

        await page.getByRole("radio", { name: "Chart" }).click();
        await visible(page.getByText("Showing first 200 of 1000 rows", { exact: true }));
        const chart = page.getByRole("img", { name: "Bar chart of visits, bytes by day" });
        await visible(chart.locator(".recharts-bar-rectangle path"));
        assert.equal(await chart.locator(".recharts-bar-rectangle").count(), 400);
        // 200 points draw one label in every 14; the Y axis writes thousands with k.
        assert.equal(await chart.locator(".recharts-xAxis .recharts-cartesian-axis-tick").count(), Math.ceil(200 / 14));
        const ticks = await chart.locator(".recharts-cartesian-axis-tick-value").allTextContents();
        assert.ok(ticks.some((t) => /^\d+\.\dk$/.test(t)), `Y ticks: ${ticks.join(" ")}`);
        // The legend names both series, under the tilted X labels and clear of them, inside the chart.
        assert.deepEqual(await chart.locator(".recharts-legend-item-text").allTextContents(), ["visits", "bytes"]);
        const axisBox = await chart.locator(".recharts-xAxis").boundingBox();
        const legendBox = await chart.locator(".recharts-legend-wrapper").boundingBox();
        const chartBox = await chart.boundingBox();
        assert.ok(legendBox.y >= axisBox.y + axisBox.height, `legend at ${legendBox.y}, X axis ends at ${axisBox.y + axisBox.height}`);
        assert.ok(legendBox.y + legendBox.height <= chartBox.y + chartBox.height, "the legend lies inside the chart");
        await shootBoth(page, "results-thousand-chart");
        // One series left: no legend, and its bars take the room.
        await page.getByRole("group", { name: "Series" }).getByRole("button", { name: "visits" }).click();
        await visible(page.getByRole("img", { name: "Bar chart of bytes by day" }));
        assert.equal(await page.locator(".recharts-legend-wrapper").count(), 0);
        assert.equal(await page.locator(".recharts-bar-rectangle").count(), 200);
        watch.check();
      }),
  ],
];
