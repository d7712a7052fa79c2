// A long answer streamed fast into the chat: the view keeps to its end while the answer grows, and the
// answer's paragraphs are spaced alike from its start to its end.
import assert from "node:assert/strict";
import { openSample, shootBoth, visible, withApp } from "../app.mjs";
import { withRelay } from "../relay.mjs";

const MARKER = "END-OF-ANSWER";

// 600 pieces of 20 characters, a paragraph every tenth piece: about 12,000 characters in 3 seconds, far faster
// than a model writes.
function pieces() {
  const out = [];
  for (let i = 0; i < 599; i++) out.push(`w${i} lorem ipsum`.padEnd(i % 10 === 9 ? 18 : 20, ".") + (i % 10 === 9 ? "\n\n" : ""));
  out.push(MARKER);
  return out;
}

export default [
  [
    "chat stream: the view follows a fast, long answer to its end, and its paragraphs keep their spacing",
    () =>
      withRelay([{ events: [...pieces().map((text) => ({ type: "text_delta", text })), { type: "done" }], betweenMs: 5 }], (url) =>
        withApp({ env: { TALVIN_PROXY_URL: url } }, async (page) => {
          await openSample(page);
          const input = page.getByRole("textbox", { name: "Message" });
          await input.fill("Write a long answer");
          // How far the view is from the end, every 100 ms while the answer streams.
          await page.evaluate(() => {
            const log = document.querySelector('[role="log"]:not([hidden])');
            window.__distances = [];
            window.__sampler = setInterval(() => window.__distances.push(log.scrollHeight - log.scrollTop - log.clientHeight), 100);
          });
          await input.press("Enter");
          await visible(page.getByRole("log", { name: "Conversation" }).getByText(MARKER, { exact: false }), 30000);
          await visible(page.getByRole("button", { name: "Send", exact: true }));
          const distances = await page.evaluate(() => {
            clearInterval(window.__sampler);
            return window.__distances;
          });
          assert.ok(distances.length > 10, `too few samples: ${distances.length}`);
          // A view near the end stays near the end (the panel lets go only beyond 200 px).
          assert.ok(Math.max(...distances) < 200, `the view fell behind the answer: ${distances.join(", ")}`);
          await page.waitForTimeout(500);
          const end = await page.evaluate(() => {
            const log = document.querySelector('[role="log"]:not([hidden])');
            return log.scrollHeight - log.scrollTop - log.clientHeight;
          });
          assert.ok(end < 2, `the view did not end at the answer's end: ${end} px left`);

          // The gap between two paragraphs is the same at the answer's start (drawn as blocks long settled) as
          // at its end.
          const gaps = await page.evaluate(() => {
            const ps = [...document.querySelectorAll(".chat-markdown > p")];
            const gap = (a, b) => {
              ps[a].scrollIntoView();
              const top = ps[b].getBoundingClientRect().top;
              return Math.round(top - ps[a].getBoundingClientRect().bottom);
            };
            return { count: ps.length, first: gap(0, 1), last: gap(ps.length - 2, ps.length - 1) };
          });
          assert.ok(gaps.count >= 60, `paragraphs: ${gaps.count}`);
          assert.ok(gaps.first > 0, `paragraphs at the start run together: ${gaps.first} px`);
          assert.equal(gaps.first, gaps.last);
          await page.getByRole("log", { name: "Conversation" }).evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
          await shootBoth(page, "chat-long-answer");
        }),
      ),
  ],
];
