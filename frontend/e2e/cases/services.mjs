// The outside services from a real page: the page's analytics requests to its own origin reach the analytics
// host through the backend's relay, and an opt-out the page holds reaches the backend, which then forwards
// nothing. The analytics host is a real HTTP server on loopback, run here.
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { card, shootBoth, visible, withApp } from "../app.mjs";

// A loopback HTTP server that records each request and answers with `status` (changeable).
async function recordingServer(status = 200) {
  const received = [];
  const state = { status };
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, body, type: req.headers["content-type"] });
      res.writeHead(state.status, { "Content-Type": "application/json", "Set-Cookie": "ph=1" });
      res.end('{"status":1}');
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}`, received, state, close: () => server.close() };
}
const analyticsHost = () => recordingServer(200);

// A request as the analytics client sends it, from the page.
const sendEvent = (page) =>
  page.evaluate(async () => {
    const res = await fetch("/e/?ver=1&compression=base64", { method: "POST", headers: { "Content-Type": "text/plain" }, body: "eyJldmVudCI6IngifQ==" });
    return { status: res.status, cookie: res.headers.get("set-cookie"), cors: res.headers.get("access-control-allow-origin") };
  });

export default [
  [
    "the analytics relay forwards the page's events and stops when the page holds an opt-out",
    async () => {
      const host = await analyticsHost();
      try {
        await withApp({ env: { TALVIN_ANALYTICS_HOST: host.url } }, async (page) => {
          await visible(card(page, "Sample Store (SQLite)"));
          const sent = await sendEvent(page);
          assert.deepEqual(sent, { status: 200, cookie: null, cors: null });
          assert.equal(host.received.length, 1);
          assert.deepEqual(host.received[0], { method: "POST", url: "/e/?ver=1&compression=base64", body: "eyJldmVudCI6IngifQ==", type: "text/plain" });

          // The user opted out (as Settings stores it); at the next start the page tells the backend.
          await page.evaluate(() => window.localStorage.setItem("analytics_opted_out", "true"));
          await page.reload();
          await visible(card(page, "Sample Store (SQLite)"));
          let refused;
          for (let i = 0; i < 50; i++) {
            refused = await sendEvent(page);
            if (refused.status === 403) break;
            await page.waitForTimeout(100);
          }
          assert.equal(refused.status, 403);
          const forwarded = host.received.length;
          await sendEvent(page);
          assert.equal(host.received.length, forwarded);
        });
      } finally {
        host.close();
      }
    },
  ],
  [
    "the feedback form sends to the feedback endpoint and shows its answer",
    async () => {
      const endpoint = await recordingServer(201);
      try {
        await withApp({ env: { TALVIN_FEEDBACK_BASE_URL: `${endpoint.url}/api` } }, async (page) => {
          await visible(card(page, "Sample Store (SQLite)"));
          await page.getByRole("button", { name: "Settings" }).first().click();
          const dialog = page.getByRole("dialog", { name: "Settings" });
          await visible(dialog);
          await dialog.getByRole("textbox", { name: "Feedback message" }).fill("  The chart legend overlaps  ");
          await dialog.getByRole("button", { name: "Send" }).click();
          await visible(dialog.getByRole("button", { name: "Sent!" }));
          assert.equal(endpoint.received.length, 1);
          const sent = endpoint.received[0];
          assert.equal(sent.url, "/api/feedback");
          assert.equal(sent.type, "application/json");
          const body = JSON.parse(sent.body);
          assert.deepEqual(Object.keys(body), ["category", "message", "platform", "userId", "version"]);
          assert.equal(body.message, "The chart legend overlaps");
          assert.equal(body.platform, "linux");
          assert.equal(body.version, "v0.2.1");
          await shootBoth(page, "settings-feedback-sent");

          // The endpoint refuses: the button says so.
          endpoint.state.status = 400;
          await visible(dialog.getByRole("button", { name: "Send" }), 6000);
          await dialog.getByRole("textbox", { name: "Feedback message" }).fill("Second try");
          await dialog.getByRole("button", { name: "Send" }).click();
          await visible(dialog.getByRole("button", { name: "Failed — retry" }));
          assert.equal(endpoint.received.length, 2);
          await shootBoth(page, "settings-feedback-failed");
        });
      } finally {
        endpoint.close();
      }
    },
  ],
];
