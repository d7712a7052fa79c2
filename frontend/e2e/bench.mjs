// How fast the first screen appears: from navigation to the first connection card painted, read from
// Chromium's performance timeline (element timing of the card's name), over fresh loads; when each bound
// call and font file of the page started (resource timing); and the size of the JavaScript the
// connections screen loads, gzipped.
//
//   TALVIN_BINARY=build/release/talvin node e2e/bench.mjs
//
// With TALVIN_BASELINE_BINARY set to another build, both programs serve at once and their loads alternate,
// so that the two sets of figures share the machine's load; BENCH_LOADS sets the loads per program (10).
import { gzipSync } from "node:zlib";
import { resolve } from "node:path";
import { launchBrowser, requireBinary, startServer } from "./harness.mjs";

const LOADS = Number(process.env.BENCH_LOADS ?? 10);
const programs = [];
if (process.env.TALVIN_BASELINE_BINARY) programs.push({ name: "baseline", binary: resolve(process.env.TALVIN_BASELINE_BINARY) });
programs.push({ name: programs.length ? "candidate" : "talvin", binary: requireBinary() });

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};

// One fresh load: the card's paint time and the page's resource timings.
async function load(browser, url, wantScripts) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
  const page = await context.newPage();
  const scripts = [];
  page.on("response", async (res) => {
    if (res.request().resourceType() === "script" && res.url().includes("/assets/")) scripts.push(res);
  });
  await page.goto(url);
  const result = await page.evaluate(
    () =>
      new Promise((resolvePromise) => {
        new PerformanceObserver((list, observer) => {
          const entry = list.getEntries().find((e) => e.identifier === "connection-card");
          if (!entry) return;
          observer.disconnect();
          const resources = performance.getEntriesByType("resource").map((r) => ({ name: r.name, start: r.startTime, end: r.responseEnd }));
          const dom = performance.getEntriesByType("navigation")[0];
          resolvePromise({ painted: entry.renderTime || entry.loadTime, resources, domContentLoaded: dom?.domContentLoadedEventStart ?? 0 });
        }).observe({ type: "element", buffered: true });
      }),
  );
  let scriptBytes = 0;
  let scriptGzip = 0;
  if (wantScripts) {
    for (const res of scripts) {
      const body = await res.body();
      scriptBytes += body.length;
      scriptGzip += gzipSync(body, { level: 9 }).length;
    }
  }
  await context.close();
  const calls = (op) => result.resources.filter((r) => r.name.includes(`/__talvin/call/${op}`));
  const fonts = result.resources.filter((r) => r.name.endsWith(".woff2"));
  return {
    painted: result.painted,
    domContentLoaded: result.domContentLoaded,
    listStart: calls("ListConnections")[0]?.start ?? NaN,
    listEnd: calls("ListConnections")[0]?.end ?? NaN,
    appInfoCalls: calls("GetAppInfo").length,
    fontStart: fonts.length ? Math.min(...fonts.map((f) => f.start)) : NaN,
    fontEnd: fonts.length ? Math.max(...fonts.map((f) => f.end)) : NaN,
    fontFiles: fonts.map((f) => f.name.split("/").pop()).sort(),
    scriptBytes,
    scriptGzip,
  };
}

const servers = [];
const browser = await launchBrowser();
try {
  for (const p of programs) servers.push(await startServer(p.binary));
  const runs = programs.map(() => []);
  for (let i = 0; i < LOADS; i++) {
    for (let k = 0; k < programs.length; k++) runs[k].push(await load(browser, servers[k].url, i === 0));
  }
  const ms = (v) => `${v.toFixed(1)} ms`;
  for (let k = 0; k < programs.length; k++) {
    const r = runs[k];
    const painted = r.map((x) => x.painted);
    console.log(`== ${programs[k].name} (${programs[k].binary})`);
    console.log(
      `navigation to connections list painted: median ${ms(median(painted))} over ${LOADS} loads ` +
        `(min ${Math.min(...painted).toFixed(1)}, max ${Math.max(...painted).toFixed(1)})`,
    );
    console.log(
      `medians: DOMContentLoaded ${ms(median(r.map((x) => x.domContentLoaded)))}, ListConnections sent ${ms(median(r.map((x) => x.listStart)))} ` +
        `and answered ${ms(median(r.map((x) => x.listEnd)))}, fonts requested ${ms(median(r.map((x) => x.fontStart)))} ` +
        `and all in ${ms(median(r.map((x) => x.fontEnd)))}`,
    );
    console.log(`GetAppInfo calls per load: ${[...new Set(r.map((x) => x.appInfoCalls))].join(", ")}; font files: ${r[0].fontFiles.join(" ")}`);
    console.log(`JavaScript of the connections screen: ${(r[0].scriptBytes / 1024).toFixed(1)} KiB, ${(r[0].scriptGzip / 1024).toFixed(1)} KiB gzipped`);
  }
  if (programs.length === 2) {
    const ratio = median(runs[1].map((x) => x.painted)) / median(runs[0].map((x) => x.painted));
    console.log(`candidate / baseline, median paint: ${ratio.toFixed(2)}`);
  }
} finally {
  await browser.close();
  for (const s of servers) await s.stop();
}
