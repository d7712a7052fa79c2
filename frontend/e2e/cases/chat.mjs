// The assistant chat: whole turns against `talvin serve` and the standalone scripted relay, on the sample shop.
import assert from "node:assert/strict";
import { card, hidden, openSample, shootBoth, visible, withApp } from "../app.mjs";
import { answer, text, toolCall, withRelay } from "../relay.mjs";

const input = (page) => page.getByRole("textbox", { name: "Message" });
const log = (page) => page.getByRole("log", { name: "Conversation" });
const idle = (page) => visible(page.getByRole("button", { name: "Send", exact: true }));

async function ask(page, question) {
  await input(page).fill(question);
  await input(page).press("Enter");
}

// A turn has ended when the send button is back and nothing waits.
async function settled(page) {
  await idle(page);
  await page.waitForFunction(() => !document.querySelector('[data-state="running"]'));
}

// Rows of the sample shop through the page's own bindings, with a session of their own.
async function sampleRows(page, sql) {
  return page.evaluate(async (statement) => {
    const App = window.talvin.backend.App;
    const [sample] = await App.ListConnections();
    const session = await App.CreateSession(sample.id);
    try {
      return (await App.RunQuery(session, statement, 30)).rows;
    } finally {
      await App.CloseSession(session);
    }
  }, sql);
}

const noModel = { TALVIN_MODEL: undefined, TALVIN_MODEL_PROVIDER: undefined, TALVIN_MODEL_BASE_URL: undefined, OPENAI_API_KEY: undefined, OPENAI_BASE_URL: undefined, ANTHROPIC_API_KEY: undefined, ANTHROPIC_BASE_URL: undefined };

export default [
  [
    "chat: a streamed answer labels the tab, is stored, and the session reopens from History after a reload",
    () =>
      withRelay([answer("The shop sells ", "**five** ", "categories.")], (url) =>
        withApp({ env: { TALVIN_PROXY_URL: url } }, async (page, server, watch) => {
          await openSample(page);
          await visible(page.getByRole("heading", { name: "Ask anything about your data" }));
          await visible(page.getByRole("button", { name: /^Describe \w+/ }));
          await shootBoth(page, "chat-empty");
          const question = "How many categories does the shop have in total today?";
          await ask(page, question);
          await visible(log(page).locator("strong", { hasText: "five" }));
          await settled(page);
          assert.equal(await log(page).getByText("The shop sells five categories.").count(), 1);
          const label = `${question.slice(0, 40)}…`;
          await visible(page.getByRole("tab", { name: label }));
          await shootBoth(page, "chat");

          // After a reload the relabelled session opens first; a new chat, then History brings it back.
          await page.reload();
          await openSampleWithLabel(page, label);
          await visible(log(page).getByText("The shop sells five categories."));
          await page.getByRole("button", { name: "New Chat" }).click();
          await visible(page.getByRole("tab", { name: "New chat" }));
          await page.getByRole("button", { name: `Close tab ${label}` }).click({ force: true });
          await hidden(page.getByRole("tab", { name: label }));
          await page.getByRole("tabpanel", { name: "History" }).getByRole("button", { name: label, exact: true }).click();
          await visible(page.getByRole("tab", { name: label }));
          await visible(log(page).getByText(question));
          await visible(log(page).getByText("The shop sells five categories."));
          watch.check();
        }),
      ),
  ],
  [
    "chat: run_query waits for Run, previews, opens in a tab and re-runs; Skip turns red; a mutation is approved",
    () =>
      withRelay(
        [
          toolCall("q1", "run_query", { sql: "SELECT id, name FROM categories ORDER BY id" }, ["Let me look."]),
          answer("Those are the five categories."),
          toolCall("q2", "run_query", { sql: "SELECT * FROM customers" }),
          toolCall("m1", "run_mutation", { sql: "UPDATE categories SET name = 'Garden' WHERE id = 4" }),
          answer("Renamed it."),
        ],
        (url) =>
          withApp({ env: { TALVIN_PROXY_URL: url } }, async (page, server, watch) => {
            await openSample(page);
            await ask(page, "Which categories are there?");
            const readCard = page.getByRole("region", { name: "Read query · approval required" });
            await visible(readCard);
            assert.equal((await readCard.locator("pre").innerText()).trim(), "SELECT id, name FROM categories ORDER BY id");
            await visible(log(page).locator('[data-tool-row="run_query"][data-state="running"]'));
            await shootBoth(page, "chat-approval");
            await readCard.getByRole("button", { name: "Run" }).click();
            await hidden(readCard);
            const preview = page.getByRole("table", { name: "Preview of Run Query" });
            await visible(preview);
            await visible(log(page).getByText("Those are the five categories."));
            await settled(page);
            assert.equal(await preview.locator("tbody tr").count(), 5);
            assert.deepEqual(await preview.locator("tbody tr td:nth-child(3)").allInnerTexts(), ["Electronics", "Clothing", "Books", "Home & Garden", "Sports"]);
            await visible(log(page).getByText("5 rows"));
            // Sorting the preview by name.
            await preview.getByRole("button", { name: "Sort by name" }).click();
            assert.equal(await preview.locator("tbody tr td:nth-child(3)").first().innerText(), "Books");
            await shootBoth(page, "chat-result-preview");

            // Re-run in a new tab runs the statement again; the row's link opens its own rows in a tab.
            await log(page).getByRole("button", { name: "Re-run in new tab" }).click();
            const rerun = page.getByRole("tab", { name: "SELECT id, name FROM categorie…" });
            await visible(rerun);
            assert.equal(await rerun.getAttribute("aria-selected"), "true");
            await page.getByRole("tab", { name: "Which categories are there?" }).click();
            await log(page).getByRole("button", { name: /Run Query\s*5 rows/ }).click();
            await visible(page.getByRole("tab", { name: "Run Query" }));
            await page.getByRole("tab", { name: "Which categories are there?" }).click();

            // Skip: the row turns red at once and then reads the backend's reason; the run ends.
            await ask(page, "Show me the customers");
            await page.getByRole("region", { name: "Read query · approval required" }).getByRole("button", { name: "Skip" }).click();
            const skipped = log(page).locator('[data-tool-row="run_query"][data-state="error"]');
            await visible(skipped);
            await visible(skipped.getByText("skipped by user"));
            await settled(page);

            // A data change in a chat that can edit: the write card, then the affected row count.
            await ask(page, "Rename category 4 to Garden");
            const writeCard = page.getByRole("region", { name: "Write operation · approval required" });
            await visible(writeCard);
            await shootBoth(page, "chat-approval-write");
            await writeCard.getByRole("button", { name: "Run" }).click();
            await visible(log(page).getByText("1 row affected"));
            await visible(log(page).getByText("Renamed it."));
            await settled(page);
            assert.deepEqual(await sampleRows(page, "SELECT name FROM categories WHERE id = 4"), [{ name: "Garden" }]);
            watch.check();
          }),
      ),
  ],
  [
    "chat: Stop during a stream, then at once a new message that completes; both answers are stored",
    () =>
      withRelay(
        [{ events: [text("Counting the rows "), text("slowly"), { type: "done" }], hangAfter: 1 }, answer("Second answer, complete.")],
        (url) =>
          withApp({ env: { TALVIN_PROXY_URL: url } }, async (page, server, watch) => {
            await openSample(page);
            await ask(page, "Count every row");
            await visible(log(page).getByText("Counting the rows"));
            await page.getByRole("button", { name: "Stop generation" }).click();
            await ask(page, "Just say something");
            await visible(log(page).getByText("Second answer, complete."));
            await settled(page);
            // The first turn's late end did not close the second early or overwrite it.
            await page.waitForTimeout(500);
            await idle(page);
            assert.deepEqual(
              (await log(page).locator(".chat-markdown").allInnerTexts()).map((t) => t.trim()),
              ["Counting the rows", "Second answer, complete."],
            );
            await page.reload();
            await openSampleWithLabel(page, "Count every row");
            // The answers show as plain text until the Markdown renderer has loaded after the reload.
            await visible(log(page).locator(".chat-markdown").getByText("Second answer, complete."));
            assert.deepEqual(
              (await log(page).locator(".chat-markdown").allInnerTexts()).map((t) => t.trim()),
              ["Counting the rows", "Second answer, complete."],
            );
            watch.check();
          }),
      ),
  ],
  [
    "chat: an @mention chosen from the suggestions is sent as a context table",
    () =>
      withRelay([answer("There are 40 customers.")], (url, requests) =>
        withApp({ env: { TALVIN_PROXY_URL: url } }, async (page, server, watch) => {
          await openSample(page);
          await input(page).fill("How many rows are in @cus");
          const options = page.getByRole("listbox", { name: "Tables" }).getByRole("option");
          await visible(options.first());
          assert.deepEqual(await options.allInnerTexts(), ["customers"]);
          await input(page).press("ArrowDown");
          await shootBoth(page, "chat-mention");
          await input(page).press("Enter");
          assert.equal(await input(page).inputValue(), "How many rows are in @customers ");
          await visible(page.getByLabel("Referenced tables").getByText("customers"));
          await input(page).press("Enter");
          await visible(log(page).getByText("There are 40 customers."));
          await settled(page);
          assert.ok(server.log.some((l) => l.includes("[App] StartChat:") && l.includes("contextTables=[customers]")), "contextTables sent");
          assert.match(requests()[0].system, /customers/);
          // The sent message draws the mention as a pill.
          await visible(log(page).locator("span", { hasText: /^customers$/ }).first());

          // "Ask AI" of a table viewer: the chat tab comes back with the table mentioned and the input focused.
          await page.getByRole("tab", { name: "Schema" }).click();
          await page.getByRole("list", { name: "Tables" }).getByRole("button", { name: "orders", exact: true }).click();
          await visible(page.getByRole("tab", { name: "orders" }));
          await page.getByRole("button", { name: "Ask AI" }).click();
          await page.waitForFunction(() => document.activeElement?.getAttribute("aria-label") === "Message");
          assert.equal(await input(page).inputValue(), "@orders ");
          watch.check();
        }),
      ),
  ],
  [
    "chat: an answer holding HTML, a javascript: link and remote images runs and loads nothing",
    () =>
      withRelay(
        [
          answer(
            'Hi <script>window.pwned = 1</script> <img src="https://evil.test/x.png" onerror="window.pwned = 2">\n\n',
            "[click me](javascript:window.pwned=3) and ![chart](https://evil.test/chart.png) and [docs](https://example.com/docs)",
          ),
        ],
        (url) =>
          withApp({ env: { TALVIN_PROXY_URL: url } }, async (page, server, watch) => {
            await openSample(page);
            await ask(page, "Say something tricky");
            await visible(log(page).getByText("click me"));
            await settled(page);
            await page.getByText("click me").click();
            assert.equal(await page.evaluate(() => window.pwned), undefined);
            assert.equal(await log(page).locator("script, img, iframe").count(), 0);
            assert.equal(await log(page).getByText("click me").evaluate((e) => e.closest("a")), null);
            await visible(log(page).getByText("<script>window.pwned = 1</script>", { exact: false }));
            await visible(log(page).getByText("[chart]"));
            assert.equal(await log(page).getByRole("link", { name: "docs" }).getAttribute("href"), "https://example.com/docs");
            watch.check();
          }),
      ),
  ],
  [
    "chat: without a model the error offers the Model settings",
    () =>
      withApp({ env: { TALVIN_PROXY_URL: undefined, ...noModel } }, async (page, server, watch) => {
        await openSample(page);
        await ask(page, "Hello?");
        const alert = log(page).getByRole("alert");
        await visible(alert, 20000);
        assert.match(await alert.innerText(), /Model section of Settings/);
        await settled(page);
        await shootBoth(page, "chat-no-model");
        await alert.getByRole("button", { name: "Open Model settings" }).click();
        await visible(page.getByRole("dialog", { name: "Settings" }));
        watch.check();
      }),
  ],
];

// The sample workspace after a reload, whose first tab carries the session's stored label.
async function openSampleWithLabel(page, label) {
  await visible(card(page, "Sample Store (SQLite)"));
  await card(page, "Sample Store (SQLite)").click();
  await visible(page.getByRole("tab", { name: label }));
}
