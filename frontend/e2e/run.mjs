// End-to-end tests of the page against the real backend: `talvin serve` on a temporary HOME, driven in
// Debian's Chromium. Every screen and dialog is photographed in light and dark under the build directory.
//
//   TALVIN_BINARY=build/test/talvin node e2e/run.mjs [name filter]
import assert from "node:assert/strict";
import { existsSync } from "node:fs";
import { join } from "node:path";
import { launchBrowser, requireBinary, runCases, screenshotDir, startServer, watchPage } from "./harness.mjs";

const binary = requireBinary();
const shots = screenshotDir();
const PG = { host: "127.0.0.1", port: "54329", database: "chinook", user: "talvin", password: "talvin-test" };

const browser = await launchBrowser();

// One fresh backend and one fresh browser context per case; `fn` receives the page and the server.
async function withApp({ theme, colorScheme = "light", blockRuntime = false } = {}, fn) {
  const server = await startServer(binary);
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 }, colorScheme, reducedMotion: "reduce" });
  if (theme) await context.addInitScript((t) => window.localStorage.setItem("theme", t), theme);
  if (blockRuntime) await context.route("**/__talvin/runtime.js", (route) => route.fulfill({ status: 404, body: "" }));
  const page = await context.newPage();
  const watch = watchPage(page, server.base);
  try {
    await page.goto(server.url);
    await fn(page, server, watch);
  } catch (err) {
    if (server.log.length) err.message += `\n--- talvin serve log ---\n${server.log.slice(-30).join("\n")}`;
    throw err;
  } finally {
    await context.close();
    await server.stop();
  }
}

const visible = (locator, timeout = 10000) => locator.first().waitFor({ state: "visible", timeout });
const hidden = (locator, timeout = 10000) => locator.first().waitFor({ state: "hidden", timeout });

async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  // Let a dialog's entrance finish and move the pointer away from anything it hovers.
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// The same screen in both themes, switched through the stored choice as Settings would.
async function shootBoth(page, name) {
  for (const theme of ["light", "dark"]) {
    await page.evaluate((t) => {
      window.localStorage.setItem("theme", t);
      document.documentElement.classList.toggle("dark", t === "dark");
    }, theme);
    await shoot(page, `${name}-${theme}`);
  }
  await page.evaluate(() => {
    window.localStorage.removeItem("theme");
    document.documentElement.classList.remove("dark");
  });
}

const card = (page, name) => page.getByRole("button", { name, exact: true });
const footer = (page) => page.locator("footer");

async function openForm(page) {
  await page.getByRole("button", { name: "Add connection" }).click();
  await visible(page.getByRole("dialog", { name: "New Connection" }));
  return page.getByRole("dialog");
}

const cases = [
  [
    "first launch shows the sample connection",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const sample = page.locator("li", { has: card(page, "Sample Store (SQLite)") });
        await visible(sample.getByText("Dev", { exact: true }));
        await visible(sample.getByText("SQLite", { exact: true }));
        assert.match(await sample.innerText(), /sample\.db/);
        await visible(footer(page).getByText("1 saved connection", { exact: true }));
        await visible(footer(page).getByText("v0.2.1"));
        assert.equal(await page.title(), "Talvin");
        await shootBoth(page, "connections");

        // Search: a match, then none.
        const search = page.getByRole("searchbox", { name: "Search connections" });
        await search.fill("store");
        await visible(card(page, "Sample Store (SQLite)"));
        await search.fill("zzz");
        await visible(page.getByText('No results for "zzz"'));
        await shootBoth(page, "connections-no-results");
        await search.fill("");

        // Keyboard: from the search field down to the card, Enter opens it; the back button returns.
        await search.focus();
        await page.keyboard.press("ArrowDown");
        await page.keyboard.press("Enter");
        await visible(page.getByRole("tab", { name: "New chat" }));
        await page.getByRole("button", { name: "Back to Connections" }).click();
        await visible(card(page, "Sample Store (SQLite)"));
        // Without an analytics key nothing but the page's own files and the runtime's calls is requested.
        const unexpected = watch.paths.filter((p) => !/^\/(assets\/|__talvin\/|talvin\.svg$|$)/.test(p));
        assert.deepEqual(unexpected, []);
        watch.check();
      }),
  ],
  [
    "a SQLite connection is added after a test, edited and deleted through the confirmation",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const dialog = await openForm(page);
        await shootBoth(page, "form-new-postgres");
        await dialog.getByRole("button", { name: "SQLite" }).click();
        const path = join(server.home, "orders-e2e.db");
        await dialog.getByLabel("Connection Name").fill("Orders archive");
        await dialog.getByRole("button", { name: "Staging" }).click();
        await dialog.getByLabel("File Path").fill(path);
        const save = dialog.getByRole("button", { name: "Add Connection" });
        assert.equal(await save.isDisabled(), true, "saving needs a test first");
        await dialog.getByRole("button", { name: "Test Connection" }).click();
        await visible(dialog.getByText("Connection successful — ready to save"));
        await shootBoth(page, "form-sqlite-tested");
        await save.click();
        await hidden(page.getByRole("dialog"));
        await visible(card(page, "Orders archive"));
        await visible(footer(page).getByText("2 saved connections", { exact: true }));
        const row = page.locator("li", { has: card(page, "Orders archive") });
        await visible(row.getByText("Staging", { exact: true }));

        // Edit: the form opens with the stored values; a changed path needs a new test.
        await row.hover();
        await row.getByRole("button", { name: "Edit Orders archive" }).click();
        const edit = page.getByRole("dialog", { name: "Edit Connection" });
        await visible(edit);
        assert.equal(await edit.getByLabel("File Path").inputValue(), path);
        await shootBoth(page, "form-edit");
        await edit.getByLabel("Connection Name").fill("Orders archive 2025");
        await edit.getByLabel("File Path").fill(path + "x");
        assert.equal(await edit.getByRole("button", { name: "Save Changes" }).isDisabled(), true);
        await edit.getByRole("button", { name: "Test Connection" }).click();
        await edit.getByRole("button", { name: "Save Changes" }).click();
        await hidden(page.getByRole("dialog"));
        await visible(card(page, "Orders archive 2025"));
        const listed = await page.evaluate(() => window.talvin.backend.App.ListConnections());
        assert.equal(listed.find((c) => c.name === "Orders archive 2025").database, path + "x");

        // Delete through the confirmation: Cancel keeps it, Delete removes it.
        const edited = page.locator("li", { has: card(page, "Orders archive 2025") });
        await edited.hover();
        await edited.getByRole("button", { name: "Delete Orders archive 2025" }).click();
        const confirm = page.getByRole("alertdialog", { name: "Delete connection?" });
        await visible(confirm);
        await visible(confirm.getByText("This will permanently remove the saved connection. You can re-add it at any time."));
        await shootBoth(page, "delete-confirmation");
        await confirm.getByRole("button", { name: "Cancel" }).click();
        await hidden(confirm);
        await visible(card(page, "Orders archive 2025"));
        await edited.hover();
        await edited.getByRole("button", { name: "Delete Orders archive 2025" }).click();
        await confirm.getByRole("button", { name: "Delete" }).click();
        await hidden(card(page, "Orders archive 2025"));
        await visible(footer(page).getByText("1 saved connection", { exact: true }));
        watch.check();
      }),
  ],
  [
    "PostgreSQL: a wrong password shows the backend's text, the right one saves, a failing edit stays open",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const dialog = await openForm(page);
        await dialog.getByLabel("Connection Name").fill("Chinook (PostgreSQL)");
        await dialog.getByRole("button", { name: "Production" }).click();
        await dialog.getByLabel("Host").fill(PG.host);
        await dialog.getByLabel("Port").fill(PG.port);
        await dialog.getByLabel("Database", { exact: true }).fill(PG.database);
        await dialog.getByLabel("Username").fill(PG.user);
        await dialog.getByLabel("Password", { exact: true }).fill("wrong-password");
        await dialog.getByRole("button", { name: "Test Connection" }).click();
        const failure = dialog.getByRole("status").filter({ hasText: "connect: failed to ping postgres" });
        await visible(failure, 20000);
        assert.match(await failure.innerText(), /password authentication failed/);
        assert.doesNotMatch(await failure.innerText(), /wrong-password/);
        await shootBoth(page, "form-postgres-failed");

        await dialog.getByLabel("Password", { exact: true }).fill(PG.password);
        await dialog.getByRole("button", { name: "Test Connection" }).click();
        await visible(dialog.getByText("Connection successful — ready to save"), 20000);
        await dialog.getByRole("button", { name: "Add Connection" }).click();
        await hidden(page.getByRole("dialog"));
        await visible(card(page, "Chinook (PostgreSQL)"));
        await visible(page.getByText(`${PG.host}:${PG.port}`));

        // Open it: the workspace lists the tables; track (3,500 rows) pages and sorts on the server.
        await card(page, "Chinook (PostgreSQL)").click();
        await visible(page.getByRole("img", { name: "Connected" }), 20000);
        await page.getByRole("tab", { name: "Schema" }).click();
        await page.getByRole("button", { name: "track", exact: true }).click();
        await visible(page.getByText(/^Rows 1–50 of 3,5\d\d$/));
        await page.getByRole("button", { name: "Page 2", exact: true }).click();
        await visible(page.getByText(/^Rows 51–100 of 3,5\d\d$/));
        const header = page.getByRole("table", { name: "track" }).getByRole("columnheader", { name: /milliseconds/ });
        await header.getByRole("button").click();
        await page.waitForFunction(() => document.querySelector('th[aria-sort="ascending"]') && !document.querySelector('[aria-busy="true"]'));
        await visible(page.getByText(/^Rows 1–50 of 3,5\d\d$/));
        const ms = await page
          .getByRole("table", { name: "track" })
          .locator("tbody tr")
          .evaluateAll((rows) => {
            const index = [...rows[0].closest("table").querySelectorAll("thead th")].findIndex((th) => th.textContent.includes("milliseconds"));
            return rows.map((r) => Number(r.cells[index].textContent.replace(/\D/g, "")));
          });
        assert.equal(ms.length, 50);
        assert.deepEqual(ms, [...ms].sort((a, b) => a - b));
        await page.getByRole("button", { name: "Back to Connections" }).click();

        // The record disappears behind the form's back: saving the edit fails, and the form says so.
        const row = page.locator("li", { has: card(page, "Chinook (PostgreSQL)") });
        await row.hover();
        await row.getByRole("button", { name: "Edit Chinook (PostgreSQL)" }).click();
        const edit = page.getByRole("dialog", { name: "Edit Connection" });
        await visible(edit);
        assert.equal(await edit.getByLabel("Port").inputValue(), PG.port);
        assert.equal(await edit.getByLabel("Password", { exact: true }).inputValue(), "");
        await edit.getByLabel("Password", { exact: true }).fill(PG.password);
        await edit.getByRole("button", { name: "Test Connection" }).click();
        await visible(edit.getByText("Connection successful — ready to save"), 20000);
        const id = await page.evaluate(async () => {
          const list = await window.talvin.backend.App.ListConnections();
          const c = list.find((x) => x.name === "Chinook (PostgreSQL)");
          await window.talvin.backend.App.DeleteConnection(c.id);
          return c.id;
        });
        await edit.getByRole("button", { name: "Save Changes" }).click();
        await visible(edit.getByRole("alert").filter({ hasText: `connection ${id} not found` }));
        assert.equal(await edit.isVisible(), true);
        await shootBoth(page, "form-edit-failed");
        await page.keyboard.press("Escape");
        await hidden(page.getByRole("dialog"));
        await hidden(card(page, "Chinook (PostgreSQL)"));
        watch.check([/Failed to update connection:/]);
      }),
  ],
  [
    "Browse in browser mode shows the backend's error as a toast",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const dialog = await openForm(page);
        await dialog.getByRole("button", { name: "SQLite" }).click();
        await dialog.getByLabel("File Path").fill("/kept/path.db");
        await dialog.getByRole("button", { name: "Browse" }).click();
        await visible(page.getByText(/^file dialog error: /));
        assert.equal(await dialog.getByLabel("File Path").inputValue(), "/kept/path.db");
        await shootBoth(page, "form-browse-toast");
        watch.check();
      }),
  ],
  [
    "validation shows each field's message once touched; Escape closes the form",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const dialog = await openForm(page);
        await dialog.getByLabel("Connection Name").focus();
        await page.keyboard.press("Tab");
        await dialog.getByLabel("Host").fill("");
        await dialog.getByLabel("Database", { exact: true }).focus();
        await dialog.getByLabel("Database", { exact: true }).blur();
        await visible(dialog.getByText("Connection name is required"));
        await visible(dialog.getByText("Host is required"));
        await visible(dialog.getByText("Database name is required"));
        assert.equal(await dialog.getByRole("button", { name: "Test Connection" }).isDisabled(), true);
        await dialog.getByRole("radio", { name: "Connection String" }).click();
        await dialog.getByLabel("Connection String", { exact: true }).focus();
        await dialog.getByLabel("Connection String", { exact: true }).blur();
        await visible(dialog.getByText("Connection string is required"));
        await shootBoth(page, "form-validation");
        await page.keyboard.press("Escape");
        await hidden(page.getByRole("dialog"));
        watch.check();
      }),
  ],
  [
    "the dark theme comes from storage, and the system's scheme is followed live",
    async () => {
      await withApp({ theme: "dark" }, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
        const bg = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
        assert.equal(bg, "rgb(9, 9, 11)");
        // Settings switches the theme and stores it.
        await page.getByRole("button", { name: "Settings" }).first().click();
        await visible(page.getByRole("dialog", { name: "Settings" }));
        await shoot(page, "settings-dark");
        await page.getByRole("radio", { name: "Light" }).click();
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
        assert.equal(await page.evaluate(() => window.localStorage.getItem("theme")), "light");
        await shoot(page, "settings-light");
        watch.check();
      });
      await withApp({ colorScheme: "dark" }, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
        await page.emulateMedia({ colorScheme: "light" });
        await page.waitForFunction(() => !document.documentElement.classList.contains("dark"));
        await page.emulateMedia({ colorScheme: "dark" });
        await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
        watch.check();
      });
    },
  ],
  [
    "long names are cut to one line, and many connections scroll",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const long = "Customer analytics warehouse replica for the quarterly finance reporting pipeline";
        await page.evaluate(
          async ({ long, dir }) => {
            const App = window.talvin.backend.App;
            await App.CreateConnection({ name: long, type: "postgres", host: "analytics-replica-03.eu-west.internal.example.com", port: 5432, database: "finance_reporting_quarterly", metadata: '{"envLabel":"production"}' }, "");
            for (const [name, label] of [["billing", "local"], ["Inventory-Service DB", "staging"], ["my_local-db", ""], ["reports", "dev"], ["Legacy CRM", ""], ["events stream", "production"]]) {
              await App.CreateConnection({ name, type: name.length % 2 ? "mysql" : "sqlite", host: name.length % 2 ? "10.0.0.7" : "", port: name.length % 2 ? 3306 : 0, database: name.length % 2 ? name.replace(/\W/g, "_") : `${dir}/${name}.db`, metadata: label ? JSON.stringify({ envLabel: label }) : "" }, "");
            }
          },
          { long, dir: server.home },
        );
        await page.reload();
        await visible(card(page, long));
        await visible(footer(page).getByText("8 saved connections", { exact: true }));
        const box = await card(page, long).boundingBox();
        assert.ok(box.width <= 400, `a card stays within the column (${box.width} px)`);
        const nameOverflows = await page.getByText(long, { exact: true }).evaluate((el) => el.scrollWidth > el.clientWidth);
        assert.equal(nameOverflows, true, "the long name is truncated, not wrapped");
        await shootBoth(page, "connections-many");
        watch.check();
      }),
  ],
  [
    "no saved connections: the empty state adds one",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        await page.evaluate(async () => {
          for (const c of (await window.talvin.backend.App.ListConnections()) ?? []) await window.talvin.backend.App.DeleteConnection(c.id);
        });
        await page.reload();
        await visible(page.getByText("No connections yet"));
        await visible(page.getByText("Add a connection to get started"));
        await visible(footer(page).getByText("0 saved connections", { exact: true }));
        await shootBoth(page, "connections-empty");
        await page.getByRole("button", { name: "New Connection" }).click();
        await visible(page.getByRole("dialog", { name: "New Connection" }));
        watch.check();
      }),
  ],
  [
    "without the runtime the initialisation-error screen appears after a second",
    () =>
      withApp({ blockRuntime: true }, async (page, _server, watch) => {
        const started = Date.now();
        await visible(page.getByRole("heading", { name: "⚠️ Initialization Error" }));
        assert.ok(Date.now() - started >= 700, "the page waited for the runtime");
        const diagnostics = JSON.parse(await page.locator("pre").innerText());
        assert.deepEqual(diagnostics, { hasBridgeRoot: false, hasBackend: false, hasApp: false, availableKeys: [] });
        await shootBoth(page, "init-error");
        watch.check([/runtime\.js.*404|Failed to load resource/, /backend bindings are missing/]);
      }),
  ],
  [
    "large numbers cross the runtime with every digit",
    () =>
      withApp({}, async (page, _server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));
        const texts = await page.evaluate(async () => {
          const App = window.talvin.backend.App;
          const list = await App.ListConnections();
          const session = await App.CreateSession(list[0].id);
          const result = await App.RunQuery(session, "SELECT 9007199254740993 AS big, 0.1 AS small, -9223372036854775808 AS least", 30);
          await App.CloseSession(session);
          const row = result.rows[0];
          const text = (v) => (typeof v === "number" ? `number:${v}` : `exact:${v.value}`);
          return [text(row.big), text(row.small), text(row.least)];
        });
        assert.deepEqual(texts, ["exact:9007199254740993", "number:0.1", "exact:-9223372036854775808"]);
        watch.check();
      }),
  ],
];


// The workspace cases: the sample connection opened from its card.
async function openSample(page) {
  await visible(card(page, "Sample Store (SQLite)"));
  await card(page, "Sample Store (SQLite)").click();
  await visible(page.getByRole("tab", { name: "New chat" }));
  await visible(page.getByRole("img", { name: "Connected" }));
}

const viewer = (page, table) => page.getByRole("table", { name: table });
const rowRange = (page) => page.getByText(/^Rows \d/);

// The texts of one column of the table viewer's shown rows (0 is the "#" column).
const columnTexts = (page, table, index) =>
  viewer(page, table)
    .locator("tbody tr")
    .evaluateAll((rows, i) => rows.map((r) => r.cells[i].textContent), index);

// Every session the backend created was closed again (from the serve log).
function assertNoSessionLeft(server) {
  const created = server.log.flatMap((l) => /CreateSession: session created sessionId=(\S+)/.exec(l)?.[1] ?? []);
  const closed = new Set(server.log.flatMap((l) => /CloseSession: sessionId=(\S+)/.exec(l)?.[1] ?? []));
  assert.ok(created.length >= 2, `sessions created: ${created.length}`);
  assert.deepEqual(created.filter((id) => !closed.has(id)), [], "sessions left open");
}

cases.push(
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
        await visible(page.getByRole("table", { name: /^Result of/ }));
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
);

let ok = false;
try {
  ok = await runCases(cases, process.argv[2]);
} finally {
  await browser.close();
}
if (!existsSync(shots)) console.log("no screenshots written");
else console.log(`screenshots: ${shots}`);
process.exit(ok ? 0 : 1);
