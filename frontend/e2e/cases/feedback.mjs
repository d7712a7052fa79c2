// The feedback form's statuses against a loopback feedback endpoint that holds each answer until the case
// releases it: what the user wrote survives a refusal, goes once it is accepted, and the failed state is a
// working retry. (services.mjs checks the request's fields and both answers' button texts.)
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { card, shootBoth, visible, withApp } from "../app.mjs";

// Records each POST and answers it only when the case calls `answer(status)`.
async function heldEndpoint() {
  const received = [];
  const waiting = [];
  const server = createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      received.push({ method: req.method, url: req.url, type: req.headers["content-type"], body: JSON.parse(body) });
      waiting.push(res);
    });
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    received,
    // Answers the oldest request held, once it has arrived.
    async answer(status) {
      const deadline = Date.now() + 30000;
      while (waiting.length === 0) {
        if (Date.now() > deadline) throw new Error("no feedback request arrived");
        await new Promise((r) => setTimeout(r, 20));
      }
      const res = waiting.shift();
      res.writeHead(status, { "Content-Type": "application/json" });
      res.end(status === 201 ? '{"ok":true}' : '{"error":"message rejected"}');
    },
    close: () => {
      server.closeAllConnections();
      return new Promise((r) => server.close(r));
    },
  };
}

export default [
  [
    "feedback: a refusal keeps the message and the category for a retry; acceptance clears the form",
    async () => {
      const endpoint = await heldEndpoint();
      try {
        await withApp({ env: { TALVIN_FEEDBACK_BASE_URL: endpoint.url } }, async (page, server, watch) => {
          await visible(card(page, "Sample Store (SQLite)"));
          await page.getByRole("button", { name: "Settings" }).first().click();
          const dialog = page.getByRole("dialog", { name: "Settings" });
          await visible(dialog);
          const message = dialog.getByRole("textbox", { name: "Feedback message" });
          const bug = dialog.getByRole("radio", { name: "Bug report" });
          await bug.click();
          await message.fill("Export to CSV drops the last row");

          // While the endpoint has not answered: "Sending…", and the button cannot send twice.
          await dialog.getByRole("button", { name: "Send", exact: true }).click();
          const sending = dialog.getByRole("button", { name: "Sending…" });
          await visible(sending);
          assert.ok(await sending.isDisabled(), "no second send while one is under way");

          // 400: the failure shows, and nothing the user wrote or chose is lost.
          await endpoint.answer(400);
          const retry = dialog.getByRole("button", { name: "Failed — retry" });
          await visible(retry);
          assert.equal(await message.inputValue(), "Export to CSV drops the last row");
          assert.equal(await bug.getAttribute("aria-checked"), "true");
          await shootBoth(page, "feedback-failed");

          // The failed button is itself the retry, from the keyboard too; this time the endpoint accepts.
          await retry.focus();
          await page.keyboard.press("Enter");
          await visible(sending);
          await endpoint.answer(201);
          await visible(dialog.getByRole("button", { name: "Sent!" }));
          assert.equal(await message.inputValue(), "", "the sent message is cleared");
          await shootBoth(page, "feedback-sent");

          // Both attempts carried the same message, category and user.
          assert.equal(endpoint.received.length, 2);
          for (const r of endpoint.received) {
            assert.equal(r.method, "POST");
            assert.equal(r.url, "/feedback");
            assert.equal(r.type, "application/json");
            assert.equal(r.body.message, "Export to CSV drops the last row");
            assert.equal(r.body.category, "Bug report");
          }
          assert.ok(endpoint.received[0].body.userId, "a user id is sent");
          assert.equal(endpoint.received[1].body.userId, endpoint.received[0].body.userId);

          // The status falls back to "Send" by itself; with the message cleared there is nothing to send.
          const idle = dialog.getByRole("button", { name: "Send", exact: true });
          await visible(idle, 10000);
          assert.ok(await idle.isDisabled(), "an empty message cannot be sent");
          assert.ok(server.log.some((l) => l.includes("SubmitFeedback: sent OK (status 201)")));
          watch.check([/SubmitFeedback failed/]);
        });
      } finally {
        await endpoint.close();
      }
    },
  ],
];
