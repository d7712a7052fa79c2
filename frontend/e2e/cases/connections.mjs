// The connections screen: the list, the form, testing and saving, the sample connection.
import assert from "node:assert/strict";
import { join } from "node:path";
import { PG, card, footer, hidden, openForm, shoot, shootBoth, visible, withApp } from "../app.mjs";

export default [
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

