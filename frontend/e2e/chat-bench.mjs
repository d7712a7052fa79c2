// How smooth a long answer streams into a long conversation: a chat of 200 stored messages (100 of them with a
// 200-row query result) is opened, then the scripted relay streams 2,000 text deltas of 20 characters, 5 ms
// apart. From Chromium's performance timeline: the longest main-thread task (long tasks are the ones of 50 ms
// or more) of the send (until the first delta arrives) and of the stream, the longest gap between two animation
// frames while streaming, and the time from the last delta's arrival to its text on screen. Not part of
// `make test`.
//
//   TALVIN_BINARY=build/release/talvin node e2e/chat-bench.mjs
//
// BENCH_EMPTY=1 streams into an empty chat; BENCH_PROFILE=1 prints the functions that took the most time
// (BENCH_PROFILE=file.cpuprofile also writes the profile); BENCH_TRACE=file.json records Chromium's trace;
// BENCH_SHOT=file.png takes a screenshot at the end.
import { writeFileSync } from "node:fs";
import { browser } from "./app.mjs";
import { startServer } from "./harness.mjs";
import { withRelay } from "./relay.mjs";
import { binary } from "./app.mjs";

const DELTAS = 2000;
const MARKER = "END-OF-ANSWER";
const TRACE_CATEGORIES = ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "blink.user_timing", "toplevel", "disabled-by-default-v8.cpu_profiler"];

// 2,000 pieces of exactly 20 characters: words, a paragraph break every tenth piece, a list now and then.
function pieces() {
  const out = [];
  for (let i = 0; i < DELTAS - 1; i++) {
    const tail = i % 10 === 9 ? "\n\n" : i % 50 === 20 ? "\n- " : "  ";
    out.push(`w${i} ${"lorem ipsum".slice(0, 20 - tail.length - String(i).length - 2)}`.padEnd(20 - tail.length, ".") + tail);
  }
  out.push(MARKER.padEnd(20, "."));
  return out;
}

// The stored conversation: questions, and answers with a 200-row result and some Markdown.
function storedMessages(sessionId) {
  const rows = Array.from({ length: 200 }, (_, r) => ({ id: r + 1, name: `Customer ${r + 1}`, email: `c${r + 1}@example.com`, total: r * 13.5, created_at: "2024-03-01T10:00:00Z" }));
  const out = [];
  for (let i = 0; i < 100; i++) {
    const t = Date.now() - (200 - 2 * i) * 1000;
    out.push({ id: `u-${i}`, sessionId, role: "user", model: "", createdAt: t, partsJson: JSON.stringify([{ type: "text", text: `Question ${i} about @customers`, state: "done" }]) });
    out.push({
      id: `a-${i}`,
      sessionId,
      role: "assistant",
      model: "",
      createdAt: t + 1,
      partsJson: JSON.stringify([
        { type: "text", text: `Here is **answer ${i}**:\n\n- one\n- two\n\n\`\`\`sql\nSELECT * FROM customers\n\`\`\``, state: "done" },
        { type: "tool-run_query", toolCallId: `q-${i}`, toolName: "run_query", state: "output-available", input: { sql: "SELECT * FROM customers" }, output: { rows, rowCount: 200, truncated: true, success: true } },
        { type: "text", text: "That is all.", state: "done" },
      ]),
    });
  }
  return out;
}

const script = [{ events: [...pieces().map((text) => ({ type: "text_delta", text })), { type: "done" }], betweenMs: 5 }];

await withRelay(script, async (url) => {
  const server = await startServer(binary, { TALVIN_PROXY_URL: url });
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  try {
    const page = await context.newPage();
    // Long tasks and frame gaps from the first moment; the time each delta reaches the page's listener.
    await page.addInitScript(() => {
      const w = window;
      w.__bench = { tasks: [], frames: [], deltas: 0, firstDelta: 0, lastDelta: 0, recording: false };
      new PerformanceObserver((list) => {
        for (const e of list.getEntries()) w.__bench.tasks.push({ start: e.startTime, duration: e.duration });
      }).observe({ type: "longtask", buffered: true });
      const frame = (t) => {
        if (w.__bench.recording) w.__bench.frames.push(t);
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
      let runtime;
      Object.defineProperty(window, "talvin", {
        configurable: true,
        get: () => runtime,
        set: (value) => {
          runtime = value;
          const events = value?.runtime;
          if (!events || events.__wrapped) return;
          const on = events.EventsOn.bind(events);
          events.EventsOn = (name, cb) =>
            on(name, (payload) => {
              if (name === "chat:text_delta") {
                w.__bench.deltas += 1;
                if (w.__bench.deltas === 1) w.__bench.firstDelta = performance.now();
                w.__bench.lastDelta = performance.now();
              }
              cb(payload);
            });
          events.__wrapped = true;
        },
      });
    });
    await page.goto(server.url);
    await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).waitFor();
    await page.evaluate(async (messages) => {
      const App = window.talvin.backend.App;
      const [sample] = await App.ListConnections();
      await App.CreateChatSession("chat-bench", sample.id, "Bench");
      for (const m of messages) await App.SaveChatMessage(m);
    }, process.env.BENCH_EMPTY ? [] : storedMessages("chat-bench"));

    const openStart = await page.evaluate(() => performance.now());
    await page.getByRole("button", { name: "Sample Store (SQLite)", exact: true }).click();
    await page.getByRole("textbox", { name: "Message" }).waitFor({ timeout: 60000 });
    if (!process.env.BENCH_EMPTY) await page.getByText("Question 99 about").waitFor({ timeout: 60000 });
    // Whatever opening left to do (the highlighter's first load) is over before the stream starts.
    await page.waitForTimeout(3000);
    const openTasks = await page.evaluate((from) => window.__bench.tasks.filter((t) => t.start >= from).map((t) => t.duration), openStart);

    const input = page.getByRole("textbox", { name: "Message" });
    await input.fill("Write a long answer");
    const sendAt = await page.evaluate(() => {
      window.__bench.recording = true;
      return performance.now();
    });
    const metricsSession = await context.newCDPSession(page);
    await metricsSession.send("Performance.enable");
    const metrics = async () => Object.fromEntries((await metricsSession.send("Performance.getMetrics")).metrics.map((m) => [m.name, m.value]));
    const before = await metrics();
    const cdp = process.env.BENCH_PROFILE ? await context.newCDPSession(page) : null;
    if (cdp) {
      await cdp.send("Profiler.enable");
      await cdp.send("Profiler.start");
    }
    // BENCH_TRACE=file.json records Chromium's trace of the stream (open it in the browser's performance panel).
    if (process.env.BENCH_TRACE) await browser.startTracing(page, { path: process.env.BENCH_TRACE, categories: TRACE_CATEGORIES });
    await input.press("Enter");
    const painted = await page.evaluate(
      ({ marker, deltas }) =>
        new Promise((resolve) => {
          const log = document.querySelector('[role="log"]:not([hidden])');
          const check = () => {
            if (window.__bench.deltas < deltas || !log.textContent.includes(marker)) return false;
            requestAnimationFrame(() => requestAnimationFrame((t) => resolve(t)));
            return true;
          };
          if (check()) return;
          const observer = new MutationObserver(() => {
            if (check()) observer.disconnect();
          });
          observer.observe(log, { subtree: true, childList: true, characterData: true });
        }),
      { marker: MARKER, deltas: DELTAS },
    );
    const result = await page.evaluate(
      ({ from }) => {
        const b = window.__bench;
        b.recording = false;
        // The send (the Enter key's task: the history serialised and handed to StartChat, the question drawn)
        // is told apart from the stream: tasks that began before the first delta arrived belong to the send.
        const sending = b.tasks.filter((t) => t.start >= from && t.start < b.firstDelta).map((t) => t.duration);
        const tasks = b.tasks.filter((t) => t.start >= b.firstDelta).map((t) => t.duration);
        let gap = 0;
        for (let i = 1; i < b.frames.length; i++) if (b.frames[i - 1] >= b.firstDelta) gap = Math.max(gap, b.frames[i] - b.frames[i - 1]);
        return { sending, tasks, gap, firstDelta: b.firstDelta, lastDelta: b.lastDelta, deltas: b.deltas, frames: b.frames.length };
      },
      { from: sendAt },
    );
    if (process.env.BENCH_TRACE) await browser.stopTracing();
    // BENCH_SHOT=file.png: the end of the streamed answer, to look at.
    if (process.env.BENCH_SHOT) await page.screenshot({ path: process.env.BENCH_SHOT });
    const after = await metrics();
    const spent = (name) => `${((after[name] - before[name]) * 1000).toFixed(0)} ms`;
    console.log(
      `main thread while streaming: tasks ${spent("TaskDuration")}, script ${spent("ScriptDuration")}, layout ${spent("LayoutDuration")} (${after.LayoutCount - before.LayoutCount} layouts), style ${spent("RecalcStyleDuration")}`,
    );
    if (cdp) {
      // The functions that took the most time while the answer streamed (a diagnosis aid).
      const { profile } = await cdp.send("Profiler.stop");
      if (process.env.BENCH_PROFILE.endsWith(".cpuprofile")) writeFileSync(process.env.BENCH_PROFILE, JSON.stringify(profile));
      const self = new Map();
      const byId = new Map(profile.nodes.map((n) => [n.id, n]));
      const dt = profile.timeDeltas;
      profile.samples.forEach((id, i) => {
        const n = byId.get(id);
        const key = `${n.callFrame.functionName || "(anonymous)"} ${n.callFrame.url.split("/").pop()}:${n.callFrame.lineNumber}`;
        self.set(key, (self.get(key) ?? 0) + (dt[i] ?? 0) / 1000);
      });
      for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 25)) console.log(`${v.toFixed(0).padStart(7)} ms  ${k}`);
    }
    const longest = (list) => (list.length ? `${Math.max(...list).toFixed(0)} ms (${list.length} task(s) of 50 ms or more)` : "none of 50 ms or more");
    console.log(`opening a chat of 200 stored messages (100 results of 200 rows): longest task ${longest(openTasks)}`);
    console.log(`sending the question (history of 200 messages) until the first delta (${(result.firstDelta - sendAt).toFixed(0)} ms): longest task ${longest(result.sending)}`);
    console.log(`streaming ${result.deltas} deltas of 20 characters, 5 ms apart: longest task ${longest(result.tasks)}`);
    console.log(`streaming: longest gap between animation frames ${result.gap.toFixed(1)} ms over ${result.frames} frames`);
    console.log(`last delta to its text painted: ${(painted - result.lastDelta).toFixed(1)} ms; whole answer in ${((painted - sendAt) / 1000).toFixed(2)} s`);
  } finally {
    await context.close();
    await server.stop();
    await browser.close();
  }
});
