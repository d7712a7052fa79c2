// The workspace: sidebar, tabs, table viewer, shortcuts and saved queries.
import assert from "node:assert/strict";
import { assertNoSessionLeft, card, columnTexts, hidden, openSample, rowRange, shootBoth, viewer, visible, withApp } from "../app.mjs";

export default [
  [
    "the workspace lists the sample schema, pages order_items and sorts by a header",
    () =>
      withApp({}, async (page, server, watch) => {
        await openSample(page);
        await visible(page.getByRole("tabpanel", { name: "History" }).getByRole("button", { name: "New chat" }));
        await shootBoth(page, "workspace");

        // Schema: five tables; orders expands to its columns without opening a tab; the filter narrows.
        await page.getByRole("tab", { name: "Schema" }).click();
        const tables = page.getByRole("list", { name: "Tables" });
        await visible(tables);
        assert.deepEqual(
          (await tables.locator(":scope > li").allInnerTexts()).map((t) => t.trim()).sort(),
          ["categories", "customers", "order_items", "orders", "products"],
        );
        await page.getByRole("button", { name: "Expand orders" }).click();
        const columns = page.getByRole("group", { name: "Columns of orders" });
        await visible(columns.getByText("customer_id"));
        for (const c of ["id", "status", "total_amount", "created_at", "shipped_at"]) await visible(columns.getByText(c, { exact: true }));
        assert.equal(await page.getByRole("tab", { name: "orders" }).count(), 0);
        await shootBoth(page, "workspace-schema");
        const find = page.getByRole("searchbox", { name: "Find table…" });
        await find.fill("ITEM");
        await hidden(page.getByRole("button", { name: "Expand orders" }));
        await find.fill("zzz");
        await visible(page.getByText("No tables match your search"));
        await find.fill("");

        // order_items: 50 rows a page; page 3 holds rows 101-145.
        await page.getByRole("button", { name: "order_items", exact: true }).click();
        await visible(page.getByRole("tab", { name: "order_items" }));
        await visible(viewer(page, "order_items"));
        assert.equal(await rowRange(page).innerText(), "Rows 1–50 of 145");
        await page.getByRole("button", { name: "Page 3", exact: true }).click();
        await visible(page.getByText("Rows 101–145 of 145"));
        const numbers = await columnTexts(page, "order_items", 0);
        assert.equal(numbers.length, 45);
        assert.equal(numbers[0], "101");
        assert.equal(numbers.at(-1), "145");
        assert.equal(await page.getByRole("button", { name: "Next page" }).isDisabled(), true);
        await shootBoth(page, "table-viewer");

        // Opening the same table again activates its tab.
        await page.getByRole("tab", { name: "New chat" }).click();
        await page.getByRole("button", { name: "order_items", exact: true }).click();
        assert.equal(await page.getByRole("tab", { name: "order_items" }).count(), 1);

        // Sorting: ascending, descending, then the natural order again, each from page 1.
        const header = viewer(page, "order_items").getByRole("columnheader", { name: /quantity/ });
        const quantities = async () => (await columnTexts(page, "order_items", 4)).map(Number);
        await page.getByRole("button", { name: "Page 2", exact: true }).click();
        await visible(page.getByText("Rows 51–100 of 145"));
        await header.getByRole("button").click();
        await visible(page.getByText("Rows 1–50 of 145"));
        await page.waitForFunction(() => document.querySelector('th[aria-sort="ascending"]'));
        let q = await quantities();
        assert.deepEqual(q, [...q].sort((a, b) => a - b));
        await header.getByRole("button").click();
        await page.waitForFunction(() => document.querySelector('th[aria-sort="descending"]'));
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        q = await quantities();
        assert.deepEqual(q, [...q].sort((a, b) => b - a));
        assert.ok(q[0] > q.at(-1), "descending puts larger quantities first");
        await header.getByRole("button").click();
        await page.waitForFunction(() => !document.querySelector('th[aria-sort="ascending"], th[aria-sort="descending"]'));
        await page.waitForFunction(() => !document.querySelector('[aria-busy="true"]'));
        const ids = await columnTexts(page, "order_items", 1);
        assert.deepEqual(ids.slice(0, 3), ["1", "2", "3"]);

        // Page sizes: 100 rows from page 1; the filter works on the loaded page.
        await page.getByRole("button", { name: "100 rows per page" }).click();
        await visible(page.getByText("Rows 1–100 of 145"));
        await page.getByRole("searchbox", { name: "Filter order_items…" }).fill("zzz");
        await visible(page.getByText('No rows match "zzz"'));
        await page.getByRole("button", { name: "Clear filter" }).click();
        await visible(page.getByText("Rows 1–100 of 145"));

        // Copy: the loaded page as TSV, every loaded row even while the filter hides some.
        await page.context().grantPermissions(["clipboard-read", "clipboard-write"]);
        await page.getByRole("searchbox", { name: "Filter order_items…" }).fill("54.99");
        await visible(page.getByText(/filtered · of 145 rows/));
        await page.getByRole("button", { name: "Copy", exact: true }).click();
        await visible(page.getByRole("button", { name: "Copied" }));
        const tsv = (await page.evaluate(() => navigator.clipboard.readText())).split("\n");
        assert.equal(tsv.length, 101);
        assert.equal(tsv[0], "id\torder_id\tproduct_id\tquantity\tunit_price");
        assert.match(tsv[1], /^1\t\d+\t\d+\t\d+\t[\d.]+$/);
        await page.getByRole("button", { name: "Clear filter" }).click();

        // A long description opens whole in the full-value dialog.
        await page.getByRole("button", { name: "products", exact: true }).click();
        await visible(viewer(page, "products"));
        const expand = viewer(page, "products").getByRole("button", { name: "Show full value" }).first();
        await expand.focus();
        await expand.click();
        const full = page.getByRole("dialog", { name: "Full value" });
        await visible(full);
        assert.ok((await full.locator("pre").innerText()).length > 36);
        await shootBoth(page, "full-value");
        await full.getByRole("button", { name: "Close" }).click();
        await hidden(full);

        // orders: text and date-time columns beside numbers.
        await page.getByRole("button", { name: "orders", exact: true }).click();
        await visible(viewer(page, "orders"));
        const created = viewer(page, "orders").getByRole("columnheader", { name: /created_at/ });
        await visible(created.getByText("date", { exact: true }));
        await shootBoth(page, "table-viewer-kinds");

        // Closing the table tab leaves the chat; back to the connections screen closes every session.
        await page.getByRole("button", { name: "Close tab order_items" }).click();
        await hidden(page.getByRole("tab", { name: "order_items" }));
        await page.getByRole("button", { name: "Refresh connection" }).click();
        await visible(page.getByRole("img", { name: "Connected" }));
        await page.getByRole("button", { name: "Back to Connections" }).click();
        await visible(card(page, "Sample Store (SQLite)"));
        await page.waitForTimeout(300);
        assertNoSessionLeft(server);
        watch.check();
      }),
  ],
  [
    "workspace shortcuts in the browser: Mod and Alt forms, the sidebar and the help",
    () =>
      withApp({}, async (page, _server, watch) => {
        await openSample(page);
        const strip = page.getByRole("tablist", { name: "Open tabs" });
        const tabNames = async () => (await strip.getByRole("tab").allInnerTexts()).map((t) => t.trim());
        const selected = () => strip.getByRole("tab", { selected: true }).innerText();
        // Typing in a field does not stop them.
        await page.getByRole("searchbox", { name: "Search sessions…" }).focus();
        await page.keyboard.press("Control+t");
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Open tabs"] [role="tab"]').length === 2);
        await page.keyboard.press("Alt+t");
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Open tabs"] [role="tab"]').length === 3);
        assert.deepEqual(await tabNames(), ["New chat", "New chat", "New chat"]);
        await page.getByRole("tab", { name: "Schema" }).click();
        await page.getByRole("button", { name: "orders", exact: true }).click();
        await visible(page.getByRole("tab", { name: "orders" }));
        await page.keyboard.press("Alt+1");
        assert.equal(await selected(), "New chat");
        await page.keyboard.press("Control+4");
        assert.equal(await selected(), "orders");
        await page.keyboard.press("Control+9"); // no ninth tab: nothing happens
        assert.equal(await selected(), "orders");
        await page.keyboard.press("Control+Shift+BracketRight"); // from the last to the first
        assert.equal(await strip.getByRole("tab").first().getAttribute("aria-selected"), "true");
        await page.keyboard.press("Control+Shift+BracketLeft");
        assert.equal(await selected(), "orders");
        await page.keyboard.press("Control+w");
        await hidden(page.getByRole("tab", { name: "orders" }));
        await page.keyboard.press("Alt+w");
        await page.waitForFunction(() => document.querySelectorAll('[aria-label="Open tabs"] [role="tab"]').length === 2);

        // Mod+B collapses and expands the sidebar.
        await page.keyboard.press("Control+b");
        await page.waitForFunction(() => document.querySelector('[aria-label="Toggle Sidebar"]')?.getAttribute("aria-pressed") === "false");
        await hidden(page.getByRole("complementary", { name: "Sidebar" }));
        await page.keyboard.press("Control+b");
        await visible(page.getByRole("complementary", { name: "Sidebar" }));

        // Mod+/ shows the help with the browser's keys; Escape closes it.
        await page.keyboard.press("Control+/");
        const help = page.getByRole("dialog", { name: "Keyboard Shortcuts" });
        await visible(help);
        await visible(help.getByLabel("Alt + T"));
        await visible(help.getByLabel("Ctrl + Shift + ]"));
        await shootBoth(page, "shortcut-help");
        await page.keyboard.press("Escape");
        await hidden(help);
        watch.check();
      }),
  ],
  [
    "a saved query runs in one tab, and a saved DELETE runs only after confirmation",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await page.evaluate(async () => {
          const App = window.talvin.backend.App;
          const [sample] = await App.ListConnections();
          await App.SaveQuery("query-saved-e2e-1", sample.id, "Top categories", "SELECT name FROM categories ORDER BY name");
          await App.SaveQuery("query-saved-e2e-2", sample.id, "Drop cancelled", "-- tidy up\nDELETE FROM orders WHERE status = 'cancelled'");
        });
        await openSample(page);
        await page.getByRole("tab", { name: "Saved" }).click();
        const saved = page.getByRole("list", { name: "Saved queries" });
        await visible(saved.getByRole("button", { name: "Top categories", exact: true }));
        await saved.getByRole("button", { name: "Top categories", exact: true }).click();
        await visible(page.getByRole("tab", { name: "SELECT name FROM categories OR…" }));
        await page.getByRole("tab", { name: "New chat" }).click();
        await saved.getByRole("button", { name: "Top categories", exact: true }).click();
        await visible(page.getByRole("table", { name: "Query result" }));
        assert.equal(await page.getByRole("tab", { name: /^SELECT name/ }).count(), 1);

        // The DELETE asks first; Cancel runs nothing, Run runs it.
        const count = () =>
          page.evaluate(async () => {
            const App = window.talvin.backend.App;
            const [sample] = await App.ListConnections();
            const s = await App.CreateSession(sample.id);
            const r = await App.RunQuery(s, "SELECT COUNT(*) AS n FROM orders WHERE status = 'cancelled'", 30);
            await App.CloseSession(s);
            return Number(r.rows[0].n);
          });
        const before = await count();
        assert.ok(before > 0);
        await saved.getByRole("button", { name: "Drop cancelled", exact: true }).click();
        const confirm = page.getByRole("alertdialog", { name: "Run a statement that changes data?" });
        await visible(confirm.getByText("DELETE FROM orders WHERE status = 'cancelled'"));
        await shootBoth(page, "saved-query-confirm");
        await confirm.getByRole("button", { name: "Cancel" }).click();
        await hidden(confirm);
        assert.equal(await count(), before);
        await saved.getByRole("button", { name: "Drop cancelled", exact: true }).click();
        await confirm.getByRole("button", { name: "Run" }).click();
        await visible(page.getByRole("tab", { name: /^-- tidy up/ }));
        assert.equal(await count(), 0);
        watch.check();
      }),
  ],
];
