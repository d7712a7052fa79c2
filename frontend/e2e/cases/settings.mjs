// The Settings dialog: its ways in, the preferences it stores and the places that read them, and the Model
// section against the real backend and a model provider played by a loopback HTTP server of this file.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { card, hidden, openSample, shootBoth, visible, withApp } from "../app.mjs";

// Every variable that chooses the assistant's model, unset, so a developer's own key never reaches a case.
const NO_MODEL = Object.fromEntries(
  [
    "TALVIN_PROXY_URL",
    "TALVIN_PROXY_TOKEN",
    "TALVIN_MODEL_PROVIDER",
    "TALVIN_MODEL_BASE_URL",
    "TALVIN_MODEL",
    "TALVIN_MODEL_API_KEY",
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "ANTHROPIC_BASE_URL",
    "ANTHROPIC_API_KEY",
  ].map((name) => [name, undefined]),
);

// An OpenAI-compatible provider: streamed Chat Completions answering "ok", or an error status when told to.
// It records every request (path, headers, JSON body).
async function startFakeProvider() {
  const requests = [];
  let failWith = null;
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      let json = null;
      try {
        json = body ? JSON.parse(body) : null;
      } catch {
        json = null;
      }
      requests.push({ method: req.method, path: req.url, authorization: req.headers.authorization, body: json });
      if (failWith) {
        res.writeHead(failWith.status, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ error: { message: failWith.message, type: "invalid_request_error" } }));
        return;
      }
      if (req.method === "GET" && req.url === "/v1/models") {
        res.writeHead(200, { "Content-Type": "application/json" });
        res.end(JSON.stringify({ object: "list", data: [{ id: "listed-model", object: "model" }] }));
        return;
      }
      if (req.method !== "POST" || req.url !== "/v1/chat/completions") {
        res.writeHead(404).end();
        return;
      }
      const model = json?.model || "listed-model";
      const chunk = (delta, finish) =>
        `data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", model, choices: [{ index: 0, delta, finish_reason: finish }] })}\n\n`;
      res.writeHead(200, { "Content-Type": "text/event-stream" });
      res.write(chunk({ role: "assistant", content: "" }, null));
      res.write(chunk({ content: "ok" }, null));
      res.write(chunk({}, "stop"));
      res.write(`data: ${JSON.stringify({ id: "c1", object: "chat.completion.chunk", model, choices: [], usage: { prompt_tokens: 9, completion_tokens: 1 } })}\n\n`);
      res.end("data: [DONE]\n\n");
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    baseUrl: `http://127.0.0.1:${port}/v1`,
    requests,
    chats: () => requests.filter((r) => r.path === "/v1/chat/completions"),
    fail(status, message) {
      failWith = status ? { status, message } : null;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

const settingsDialog = (page) => page.getByRole("dialog", { name: "Settings" });

async function openSettingsFromGear(page) {
  await page.getByRole("button", { name: "Settings" }).first().click();
  await visible(settingsDialog(page));
  return settingsDialog(page);
}

async function closeSettings(page) {
  await page.keyboard.press("Escape");
  await hidden(settingsDialog(page));
}

// The stored Model settings as the backend answers them.
const storedModel = (page) => page.evaluate(() => window.talvin.backend.App.GetModelSettings());

export default [
  [
    "Settings opens from both screens and Mod+, and the theme, time-out and privacy choices are stored and used",
    () =>
      withApp({}, async (page, server, watch) => {
        await visible(card(page, "Sample Store (SQLite)"));

        // From the connections screen's gear: the General section, the version from GetAppInfo, no
        // community link in a build without its address.
        let dialog = await openSettingsFromGear(page);
        assert.equal(await dialog.getByRole("tab", { name: "General" }).getAttribute("aria-selected"), "true");
        const info = await page.evaluate(() => window.talvin.backend.App.GetAppInfo());
        await visible(dialog.getByText(`Talvin ${info.version}`, { exact: true }));
        assert.equal(await dialog.getByRole("link", { name: "Join our Discord" }).count(), 0);
        assert.equal(await dialog.getByRole("radio", { name: "30s" }).getAttribute("aria-checked"), "true");
        assert.equal(await dialog.getByRole("switch", { name: "Analytics & Crash Reporting" }).getAttribute("aria-checked"), "true");
        await shootBoth(page, "settings-general");

        // Theme: takes effect at once and is stored.
        await dialog.getByRole("radio", { name: "Dark" }).click();
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
        assert.equal(await page.evaluate(() => localStorage.getItem("theme")), "dark");
        await dialog.getByRole("radio", { name: "Light" }).click();
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);

        // Privacy: off opts out, and the choice survives a reload.
        await dialog.getByRole("switch", { name: "Analytics & Crash Reporting" }).click();
        assert.equal(await page.evaluate(() => localStorage.getItem("analytics_opted_out")), "true");
        await closeSettings(page);
        await page.reload();
        await visible(card(page, "Sample Store (SQLite)"));
        dialog = await openSettingsFromGear(page);
        const privacy = dialog.getByRole("switch", { name: "Analytics & Crash Reporting" });
        assert.equal(await privacy.getAttribute("aria-checked"), "false");
        await privacy.click();
        assert.equal(await page.evaluate(() => localStorage.getItem("analytics_opted_out")), "false");

        // Feedback: a message of spaces only cannot be sent.
        const message = dialog.getByRole("textbox", { name: "Feedback message" });
        await message.fill("   ");
        assert.equal(await dialog.getByRole("button", { name: "Send" }).isDisabled(), true);
        await message.fill("The settings dialog works");
        assert.equal(await dialog.getByRole("button", { name: "Send" }).isDisabled(), false);
        await closeSettings(page);

        // The workspace: a table page fetched with the stored time-out, then again after choosing 1m.
        await openSample(page);
        await page.getByRole("tab", { name: "Schema" }).click();
        await page.getByRole("button", { name: "order_items", exact: true }).click();
        await visible(page.getByText("Rows 1–50 of 145"));
        const fetches = () => server.log.filter((l) => l.includes("[App] GetTableData: sessionId="));
        assert.match(fetches().at(-1), /table="order_items" page=1 .* timeout=30s$/);

        // The workspace header's gear.
        await page.getByRole("banner").getByRole("button", { name: "Settings" }).click();
        dialog = settingsDialog(page);
        await visible(dialog);
        await dialog.getByRole("radio", { name: "1m" }).click();
        assert.equal(await page.evaluate(() => localStorage.getItem("query_timeout_seconds")), "60");
        assert.equal(await dialog.getByRole("radio", { name: "1m" }).getAttribute("aria-checked"), "true");
        await closeSettings(page);
        const before = fetches().length;
        await page.getByRole("button", { name: "Page 2", exact: true }).click();
        await visible(page.getByText("Rows 51–100 of 145"));
        assert.match(fetches().slice(before).at(-1), /table="order_items" page=2 .* timeout=60s$/);

        // A stored time-out that is no preset highlights none; Mod+, opens the dialog from inside the workspace.
        await page.evaluate(() => localStorage.setItem("query_timeout_seconds", "45"));
        await page.reload();
        await openSample(page);
        await page.keyboard.press("Control+Comma");
        dialog = settingsDialog(page);
        await visible(dialog);
        assert.equal(await dialog.getByRole("radio", { checked: true }).filter({ hasText: /^\d+[sm]$/ }).count(), 0);
        await shootBoth(page, "settings-over-workspace");
        await dialog.getByRole("radio", { name: "2m" }).click();
        assert.equal(await page.evaluate(() => localStorage.getItem("query_timeout_seconds")), "120");
        await closeSettings(page);
        watch.check();
      }),
  ],
  [
    "the Model section tests, saves and removes a key against a loopback provider, and shows the backend's errors",
    async () => {
      const provider = await startFakeProvider();
      const key = "sk-settings-e2e-0001";
      try {
        await withApp({ env: NO_MODEL }, async (page, server, watch) => {
          await visible(card(page, "Sample Store (SQLite)"));
          let dialog = await openSettingsFromGear(page);
          await dialog.getByRole("tab", { name: "Model" }).click();
          const model = dialog.getByRole("tabpanel", { name: "Model" });
          await visible(model.getByText("No model is configured here or in the environment", { exact: false }));
          await shootBoth(page, "settings-model-empty");

          // An address the backend would refuse is caught while typing.
          const baseUrl = model.getByLabel("Base URL");
          await baseUrl.fill("ftp://models.example");
          await visible(model.getByText("The base URL must begin with http:// or https://"));
          assert.equal(await model.getByRole("button", { name: "Save" }).isDisabled(), true);

          // Test runs a one-token request to what the form holds and saves nothing.
          await baseUrl.fill(provider.baseUrl);
          await model.getByLabel("Model", { exact: true }).fill("fake-model-1");
          await model.getByLabel("API Key").fill(key);
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByRole("status").getByText("fake-model-1 answered: “ok”"));
          let sent = provider.chats().at(-1);
          assert.equal(sent.authorization, `Bearer ${key}`);
          assert.equal(sent.body.model, "fake-model-1");
          assert.equal(sent.body.stream, true);
          assert.equal(sent.body.max_tokens, 1);
          let stored = await storedModel(page);
          assert.equal(stored.provider, "");
          assert.equal(stored.hasApiKey, false);

          // Save stores it; the key field empties and the key never comes back.
          await model.getByRole("button", { name: "Save" }).click();
          await visible(model.getByText("Saved. New chats use these settings."));
          assert.equal(await model.getByLabel("API Key").inputValue(), "");
          assert.equal(await model.getByLabel("API Key").getAttribute("placeholder"), "A key is stored; type a new one to replace it");
          const inUse = model.getByRole("region", { name: "Model in use" });
          await visible(inUse.getByText("fake-model-1", { exact: true }));
          await visible(inUse.getByText("(from these settings)"));
          stored = await storedModel(page);
          assert.deepEqual(
            { provider: stored.provider, baseUrl: stored.baseUrl, model: stored.model, hasApiKey: stored.hasApiKey },
            { provider: "openai", baseUrl: provider.baseUrl, model: "fake-model-1", hasApiKey: true },
          );
          assert.equal(JSON.stringify(stored).includes(key), false);
          await shootBoth(page, "settings-model-saved");

          // Reopened, the form holds the stored values and no trace of the key.
          await closeSettings(page);
          dialog = await openSettingsFromGear(page);
          await dialog.getByRole("tab", { name: "Model" }).click();
          await visible(inUse.getByText("fake-model-1", { exact: true }));
          assert.equal(await model.getByLabel("Base URL").inputValue(), provider.baseUrl);
          assert.equal(await model.getByLabel("Model", { exact: true }).inputValue(), "fake-model-1");
          assert.equal(await model.getByLabel("API Key").inputValue(), "");
          assert.equal((await page.content()).includes(key), false);

          // With the key field empty, Test uses the stored key.
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByText("fake-model-1 answered: “ok”"));
          assert.equal(provider.chats().at(-1).authorization, `Bearer ${key}`);

          // The provider's refusal, as the backend words it.
          provider.fail(401, "Incorrect API key provided");
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByText(/the model provider answered HTTP 401: .*Incorrect API key provided/));
          await shootBoth(page, "settings-model-error");
          provider.fail(null);

          // Removing the key keeps the other settings; the next test sends no key.
          await model.getByRole("button", { name: "Remove stored key" }).click();
          await visible(model.getByText("The stored API key was removed."));
          await hidden(model.getByRole("button", { name: "Remove stored key" }));
          stored = await storedModel(page);
          assert.deepEqual([stored.provider, stored.baseUrl, stored.model, stored.hasApiKey], ["openai", provider.baseUrl, "fake-model-1", false]);
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByText("fake-model-1 answered: “ok”"));
          assert.equal(provider.chats().at(-1).authorization, undefined);

          // An address nothing answers at.
          await model.getByLabel("Base URL").fill("http://127.0.0.1:9/v1");
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByText(/cannot reach the model provider/), 30000);

          await closeSettings(page);
          assert.equal(server.log.some((l) => l.includes(key)), false, "the key is never logged");
          watch.check();
        });
      } finally {
        await provider.close();
      }
    },
  ],
  [
    "the Model section shows which environment variables override it and the model they choose",
    async () => {
      const provider = await startFakeProvider();
      try {
        const env = { ...NO_MODEL, OPENAI_BASE_URL: provider.baseUrl, OPENAI_API_KEY: "sk-env-e2e-0002", TALVIN_MODEL: "env-model" };
        await withApp({ env }, async (page, _server, watch) => {
          await visible(card(page, "Sample Store (SQLite)"));
          await openSettingsFromGear(page);
          await settingsDialog(page).getByRole("tab", { name: "Model" }).click();
          const model = settingsDialog(page).getByRole("tabpanel", { name: "Model" });
          const inUse = model.getByRole("region", { name: "Model in use" });
          await visible(inUse.getByText("env-model", { exact: true }));
          await visible(inUse.getByText("(from the environment)"));
          for (const variable of ["OPENAI_BASE_URL", "TALVIN_MODEL", "OPENAI_API_KEY"]) {
            await visible(model.getByText(variable, { exact: true }));
          }
          assert.equal(await model.getByText("TALVIN_MODEL_PROVIDER", { exact: true }).count(), 0);
          assert.equal((await page.content()).includes("sk-env-e2e-0002"), false);
          await shootBoth(page, "settings-model-environment");

          // A test with the form empty reaches the provider the environment names, with its key.
          await model.getByRole("button", { name: "Test" }).click();
          await visible(model.getByText("env-model answered: “ok”"));
          assert.equal(provider.chats().at(-1).authorization, "Bearer sk-env-e2e-0002");
          watch.check();
        });
      } finally {
        await provider.close();
      }
    },
  ],
];
