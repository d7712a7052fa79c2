// More of the workspace: a schema of 2,000 tables, switching connection from the header, the tab menu and
// the sidebar's Disconnect.
import assert from "node:assert/strict";
import { assertNoSessionLeft, card, hidden, openSample, PG, shootBoth, viewer, visible, withApp } from "../app.mjs";
import { makeManyTablesFile, makeWideTableFile, manyTableName, postgresConnection, saveConnection, sqliteConnection } from "../workspaceFixtures.mjs";

const created = (server) => server.log.flatMap((l) => /CreateSession: session created sessionId=(\S+)/.exec(l)?.[1] ?? []);
const closed = (server) => server.log.flatMap((l) => /CloseSession: sessionId=(\S+)/.exec(l)?.[1] ?? []);
const tabNames = async (page) => (await page.getByRole("tablist", { name: "Open tabs" }).getByRole("tab").allInnerTexts()).map((t) => t.trim());
const selectedTab = (page) => page.getByRole("tablist", { name: "Open tabs" }).getByRole("tab", { selected: true }).innerText();
// Waits (up to 10 s) for a condition on the serve log, which lags behind the page by a request.
async function until(check) {
  for (let i = 0; i < 100 && !check(); i++) await new Promise((r) => setTimeout(r, 100));
}
const focusedText = (page) => page.evaluate(() => document.activeElement?.textContent ?? "");

// The drawn part of the table viewer's grid: header names, the row numbers and where the headers stand.
const drawnGrid = (page, table) =>
  page.getByRole("table", { name: table }).evaluate((t) => ({
    headers: [...t.tHead.rows[0].cells].map((c) => c.querySelector("button")?.textContent ?? null).filter(Boolean),
    numbers: [...t.tBodies[0].rows].filter((r) => r.hasAttribute("aria-rowindex")).map((r) => r.cells[0].textContent),
    cells: t.querySelectorAll("tbody td").length,
    left: Object.fromEntries([...t.tHead.rows[0].cells].map((c) => [c.textContent, Math.round(c.getBoundingClientRect().left + t.parentElement.scrollLeft)])),
  }));

export default [
  [
    "a wide page of long values draws only the cells in view and keeps its column widths while scrolling",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await saveConnection(page, sqliteConnection("Wide table", makeWideTableFile(server.home)));
        await page.evaluate(async () => {
          const App = window.talvin.backend.App;
          const wide = (await App.ListConnections()).find((c) => c.name === "Wide table");
          await App.SaveQuery("query-saved-e2e-wide", wide.id, "Everything in wide", "SELECT * FROM wide ORDER BY id");
        });
        await card(page, "Wide table").click();
        await visible(page.getByRole("img", { name: "Connected" }));
        await page.getByRole("tab", { name: "Schema" }).click();
        await page.getByRole("button", { name: "wide", exact: true }).click();
        await page.getByRole("button", { name: "100 rows per page" }).click();
        await visible(page.getByText("Rows 1–100 of 100"));
        const table = viewer(page, "wide");
        const scroller = table.locator("xpath=..");
        assert.equal(await table.getAttribute("aria-rowcount"), "101");

        // 100 rows × 50 columns, of which only the part on screen and a margin are in the page.
        let grid = await drawnGrid(page, "wide");
        assert.ok(grid.cells < 1000, `cells drawn: ${grid.cells}`);
        assert.equal(grid.numbers[0], "1");
        assert.ok(!grid.numbers.includes("100"), "row 100 is not drawn at the top");
        assert.ok(grid.headers.some((h) => h.startsWith("id")) && !grid.headers.some((h) => h.startsWith("c49")), grid.headers.join());
        await shootBoth(page, "table-viewer-wide");

        // The keyboard reaches every column: Tab walks the sort buttons of all 50 headers in order, the window
        // following the focus.
        await table.getByRole("columnheader", { name: /^id/ }).getByRole("button").focus();
        const walked = [];
        for (let i = 0; i < 60; i++) {
          const name = await page.evaluate(() =>
            document.activeElement?.closest("thead") ? document.activeElement.querySelector(".font-semibold")?.textContent : null,
          );
          if (name === null) break;
          walked.push(name);
          await page.keyboard.press("Tab");
        }
        assert.deepEqual(walked, ["id", ...Array.from({ length: 49 }, (_, i) => `c${i + 1}`)]);
        await scroller.evaluate((s) => s.scrollTo(0, 0));

        // Down and right to the last row and column: they are drawn, and the first ones are gone.
        const before = grid.left;
        await scroller.evaluate((s) => s.scrollTo(0, s.scrollHeight));
        await page.waitForFunction(() => [...document.querySelectorAll("tbody tr td:first-child")].some((c) => c.textContent === "100"));
        grid = await drawnGrid(page, "wide");
        assert.ok(!grid.numbers.includes("1"), "row 1 left the page");
        // The columns did not move while the rows changed.
        for (const [name, left] of Object.entries(grid.left)) if (name in before) assert.equal(left, before[name], `column ${name}`);
        await scroller.evaluate((s) => s.scrollTo(s.scrollWidth, s.scrollHeight));
        await page.waitForFunction(() => [...document.querySelectorAll("thead button")].some((b) => b.textContent.startsWith("c49")));
        grid = await drawnGrid(page, "wide");
        assert.ok(!grid.headers.some((h) => h.startsWith("id")), grid.headers.join());
        const last = table.locator("tbody tr[aria-rowindex='101']");
        assert.match(await last.innerText(), /value 48 of row 100 .*\t4,900$/s);
        // The last column's header sorts like any other, and the sorted page starts at its first row.
        await table.getByRole("columnheader", { name: /^c49/ }).getByRole("button").click();
        await page.waitForFunction(() => document.querySelector('th[aria-sort="ascending"]'));
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        grid = await drawnGrid(page, "wide");
        assert.equal(grid.numbers[0], "1");
        assert.equal(await scroller.evaluate((s) => s.scrollTop), 0);
        assert.ok(grid.headers.some((h) => h.startsWith("c49")), "the columns stay where the user scrolled them");
        await scroller.evaluate((s) => s.scrollTo(s.scrollWidth, s.scrollHeight / 2));
        await shootBoth(page, "table-viewer-wide-scrolled");

        // The same 100 rows as a query result (50 a page) are windowed the same way.
        await page.getByRole("tab", { name: "Saved" }).click();
        await page.getByRole("button", { name: "Everything in wide", exact: true }).click();
        const result = page.getByRole("table", { name: "Query result" });
        await visible(result);
        assert.equal(await result.getAttribute("aria-rowcount"), "51");
        const cells = () => result.evaluate((t) => t.querySelectorAll("tbody td").length);
        assert.ok((await cells()) < 1000, `result cells drawn: ${await cells()}`);
        const resultScroller = result.locator("xpath=..");
        await resultScroller.evaluate((s) => s.scrollTo(s.scrollWidth, s.scrollHeight));
        await page.waitForFunction(() => [...document.querySelectorAll('table[aria-label="Query result"] tbody tr[aria-rowindex="51"] td')].some((c) => c.textContent === "2,450"));
        assert.match(await result.locator("tbody tr[aria-rowindex='51']").innerText(), /value 48 of row 50 /);
        await page.getByRole("button", { name: "Next page" }).click();
        await page.waitForFunction(() => document.querySelector('table[aria-label="Query result"] tbody tr[aria-rowindex="2"]')?.cells[0].textContent === "51");
        assert.equal(await resultScroller.evaluate((s) => s.scrollTop), 0);
        await shootBoth(page, "results-wide");
        watch.check();
      }),
  ],
  [
    "a schema of 2,000 tables draws only the rows in view, filters as you type and keeps the keyboard",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const file = makeManyTablesFile(server.home, 2000);
        await saveConnection(page, sqliteConnection("Two thousand tables", file));
        await card(page, "Two thousand tables").click();
        await visible(page.getByRole("img", { name: "Connected" }));
        await page.getByRole("tab", { name: "Schema" }).click();
        const list = page.getByRole("list", { name: "Tables" });
        await visible(list.getByRole("button", { name: "t0001", exact: true }));

        // Only a window of rows is in the page, and each says where it stands in the whole list.
        const rows = list.locator(":scope > li");
        const drawn = await rows.count();
        assert.ok(drawn > 10 && drawn < 80, `rows drawn: ${drawn}`);
        assert.equal(await rows.first().getAttribute("aria-setsize"), "2000");
        assert.equal(await list.getByRole("button", { name: "t2000", exact: true }).count(), 0);

        // The filter narrows the whole list, not only the drawn rows.
        const find = page.getByRole("searchbox", { name: "Find table…" });
        await find.fill("T199");
        await visible(list.getByRole("button", { name: "t1999", exact: true }));
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Tables"] > li').length === 10).catch(() => {});
        assert.deepEqual(await rows.allInnerTexts(), Array.from({ length: 10 }, (_, i) => `t199${i}`));
        await find.fill("");
        await visible(list.getByRole("button", { name: "t0001", exact: true }));

        // Arrow keys, Home and End move between rows, drawing the far end of the list on the way.
        await list.getByRole("button", { name: "t0001", exact: true }).focus();
        await page.keyboard.press("End");
        await page.waitForFunction(() => document.activeElement?.textContent === "t2000");
        await page.keyboard.press("ArrowUp");
        assert.equal(await focusedText(page), "t1999");
        // The chevron keeps its column: from "Expand t1999" down to "Expand t2000", and Enter expands it.
        await page.keyboard.press("Shift+Tab");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Expand t1999");
        await page.keyboard.press("ArrowDown");
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Expand t2000");
        await page.keyboard.press("Enter");
        const columns = page.getByRole("group", { name: "Columns of t2000" });
        await visible(columns.getByText("label", { exact: true }));
        // The grown row is measured: the list scrolls on to show its columns whole.
        await page.getByRole("tabpanel", { name: "Schema" }).evaluate((el) => {
          el.scrollTop = el.scrollHeight;
        });
        const box = await columns.boundingBox();
        const panel = await page.getByRole("tabpanel", { name: "Schema" }).boundingBox();
        assert.ok(box.y + box.height <= panel.y + panel.height + 1, "the columns of the last table can be scrolled into view");
        await shootBoth(page, "schema-2000-tables");
        await page.keyboard.press("Home");
        await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Expand t0001");
        await page.keyboard.press("Tab");
        await page.keyboard.press("ArrowDown");
        assert.equal(await focusedText(page), manyTableName(2));

        // The focused row stays in the page when the list scrolls far away from it.
        await page.getByRole("tabpanel", { name: "Schema" }).evaluate((el) => {
          el.scrollTop = el.scrollHeight / 2;
        });
        await page.waitForFunction(() => [...document.querySelectorAll('[aria-label="Tables"] > li')].some((li) => li.textContent === "t1000"));
        assert.equal(await focusedText(page), "t0002");
        await page.keyboard.press("Enter");
        await visible(page.getByRole("tab", { name: "t0002" }));
        await visible(viewer(page, "t0002"));
        watch.check();
      }),
  ],
  [
    "switching connection from the header menu replaces the tabs and closes the old session",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await saveConnection(page, postgresConnection("Chinook (PostgreSQL)"), PG.password);
        await openSample(page);
        await page.getByRole("tab", { name: "Schema" }).click();
        await page.getByRole("button", { name: "orders", exact: true }).click();
        await visible(viewer(page, "orders"));
        assert.deepEqual(await tabNames(page), ["New chat", "orders"]);

        await page.getByRole("button", { name: "Connection: Sample Store (SQLite)" }).click();
        const menu = page.getByRole("menu");
        await visible(menu.getByText("Switch Connection"));
        await visible(menu.getByRole("menuitem", { name: "Sample Store (SQLite)" }).getByRole("img", { name: "Open" }));
        assert.equal(await menu.getByRole("menuitem", { name: "Chinook (PostgreSQL)" }).getByRole("img", { name: "Open" }).count(), 0);
        await shootBoth(page, "connection-menu");
        await menu.getByRole("menuitem", { name: "Chinook (PostgreSQL)" }).click();

        // The same screen with the other connection: its own chat tab only, its own tables.
        await visible(page.getByRole("button", { name: "Connection: Chinook (PostgreSQL)" }));
        await visible(page.getByRole("img", { name: "Connected" }));
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Open tabs"] [role="tab"]').length === 1);
        assert.deepEqual(await tabNames(page), ["New chat"]);
        await visible(page.getByRole("list", { name: "Tables" }).getByRole("button", { name: "track", exact: true }));
        assert.equal(await page.getByRole("button", { name: "orders", exact: true }).count(), 0);
        await until(() => closed(server).length > 0);
        const sessions = created(server);
        assert.equal(sessions.length, 2);
        assert.deepEqual(closed(server), [sessions[0]], "the sample's session is closed, the new one is open");

        await page.getByRole("button", { name: "Back to Connections" }).click();
        await visible(card(page, "Chinook (PostgreSQL)"));
        await until(() => closed(server).length >= 2);
        assertNoSessionLeft(server);
        watch.check();
      }),
  ],
  [
    "the tab menu: Close to the Right, Close Others, Close All, and what it disables",
    () =>
      withApp({}, async (page, _server, watch) => {
        await openSample(page);
        await page.getByRole("tab", { name: "Schema" }).click();
        for (const t of ["categories", "customers", "orders", "products"]) {
          await page.getByRole("button", { name: t, exact: true }).click();
          await visible(page.getByRole("tab", { name: t }));
        }
        assert.deepEqual(await tabNames(page), ["New chat", "categories", "customers", "orders", "products"]);
        const menu = page.getByRole("menu");
        const item = (name) => menu.getByRole("menuitem", { name, exact: true });
        const disabled = async () =>
          Object.fromEntries(
            await Promise.all(["Close", "Close Others", "Close to the Right", "Close All"].map(async (n) => [n, (await item(n).getAttribute("aria-disabled")) === "true"])),
          );

        // On a middle tab every choice is open; Escape closes the menu without a change.
        await page.getByRole("tab", { name: "customers" }).click({ button: "right" });
        await visible(menu);
        assert.deepEqual(await disabled(), { Close: false, "Close Others": false, "Close to the Right": false, "Close All": false });
        await shootBoth(page, "tab-menu");
        await page.keyboard.press("Escape");
        await hidden(menu);
        assert.equal((await tabNames(page)).length, 5);

        // Close to the Right of customers: orders and the active products go; customers, now last, is active.
        await page.getByRole("tab", { name: "customers" }).click({ button: "right" });
        await item("Close to the Right").click();
        await hidden(menu);
        assert.deepEqual(await tabNames(page), ["New chat", "categories", "customers"]);
        assert.equal(await selectedTab(page), "customers");
        await visible(viewer(page, "customers"));

        // Close Others on categories leaves it alone and active.
        await page.getByRole("tab", { name: "categories" }).click({ button: "right" });
        await item("Close Others").click();
        assert.deepEqual(await tabNames(page), ["categories"]);
        assert.equal(await selectedTab(page), "categories");
        await visible(viewer(page, "categories"));

        // With one tab only Close All is open; it leaves an empty strip whose "+" still works.
        await page.getByRole("tab", { name: "categories" }).click({ button: "right" });
        assert.deepEqual(await disabled(), { Close: true, "Close Others": true, "Close to the Right": true, "Close All": false });
        await item("Close All").click();
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Open tabs"] [role="tab"]').length === 0);
        assert.equal(await viewer(page, "categories").count(), 0);
        await page.getByRole("button", { name: "New Chat" }).click();
        await visible(page.getByRole("tab", { name: "New chat" }));
        assert.equal(await selectedTab(page), "New chat");
        watch.check();
      }),
  ],
  [
    "the sidebar's Disconnect closes the session once and returns to the connections screen",
    () =>
      withApp({}, async (page, server, watch) => {
        await openSample(page);
        await page.getByRole("complementary", { name: "Sidebar" }).getByRole("button", { name: "Disconnect" }).click();
        await visible(card(page, "Sample Store (SQLite)"));
        await until(() => closed(server).length > 0);
        await new Promise((r) => setTimeout(r, 300)); // room for a second close, which must not come
        const sessions = created(server);
        assert.equal(sessions.length, 1);
        assert.deepEqual(closed(server), sessions, "closed exactly once");
        assert.equal(server.log.filter((l) => /not found/.test(l)).length, 0);
        watch.check();
      }),
  ],
];
