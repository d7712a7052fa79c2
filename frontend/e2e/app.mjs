// What every end-to-end case shares: the binary under test, one Chromium for the run, a fresh backend per case,
// screenshots in both themes, and the common steps of the connections screen and the workspace.
import assert from "node:assert/strict";
import { join } from "node:path";
import { launchBrowser, requireBinary, screenshotDir, startServer, watchPage } from "./harness.mjs";

export const binary = requireBinary();
export const shots = screenshotDir();
export const PG = { host: "127.0.0.1", port: "54329", database: "chinook", user: "talvin", password: "talvin-test" };

export const browser = await launchBrowser();

// One fresh backend and one fresh browser context per case; `fn` receives the page and the server. `env` is
// added to the server's environment (a model relay's address, a test endpoint); `program` runs another copy of
// the binary (one outside the build tree).
export async function withApp({ theme, colorScheme = "light", blockRuntime = false, env = {}, program = binary } = {}, fn) {
  const server = await startServer(program, env);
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

export const visible = (locator, timeout = 10000) => locator.first().waitFor({ state: "visible", timeout });
export const hidden = (locator, timeout = 10000) => locator.first().waitFor({ state: "hidden", timeout });

export async function shoot(page, name) {
  await page.evaluate(() => document.fonts.ready);
  // Let a dialog's entrance finish and move the pointer away from anything it hovers.
  await page.waitForTimeout(250);
  await page.screenshot({ path: join(shots, `${name}.png`) });
}

// The same screen in both themes, switched through the stored choice as Settings would.
export async function shootBoth(page, name) {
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

export const card = (page, name) => page.getByRole("button", { name, exact: true });
export const footer = (page) => page.locator("footer");

export async function openForm(page) {
  await page.getByRole("button", { name: "Add connection" }).click();
  await visible(page.getByRole("dialog", { name: "New Connection" }));
  return page.getByRole("dialog");
}
// The workspace cases: the sample connection opened from its card.
export async function openSample(page) {
  await visible(card(page, "Sample Store (SQLite)"));
  await card(page, "Sample Store (SQLite)").click();
  await visible(page.getByRole("tab", { name: "New chat" }));
  await visible(page.getByRole("img", { name: "Connected" }));
}

export const viewer = (page, table) => page.getByRole("table", { name: table });
export const rowRange = (page) => page.getByText(/^Rows \d/);

// The texts of one column of the table viewer's shown rows (0 is the "#" column).
export const columnTexts = (page, table, index) =>
  viewer(page, table)
    .locator("tbody tr")
    .evaluateAll((rows, i) => rows.map((r) => r.cells[i].textContent), index);

// Every session the backend created was closed again (from the serve log).
export function assertNoSessionLeft(server) {
  const created = server.log.flatMap((l) => /CreateSession: session created sessionId=(\S+)/.exec(l)?.[1] ?? []);
  const closed = new Set(server.log.flatMap((l) => /CloseSession: sessionId=(\S+)/.exec(l)?.[1] ?? []));
  assert.ok(created.length >= 2, `sessions created: ${created.length}`);
  assert.deepEqual(created.filter((id) => !closed.has(id)), [], "sessions left open");
}

