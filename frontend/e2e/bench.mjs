// How fast the first screen appears: from navigation to the first connection card painted, read from
// Chromium's performance timeline (element timing of the card's name), over ten fresh loads; and the size
// of the JavaScript the connections screen loads, gzipped.
//
//   TALVIN_BINARY=build/release/talvin node e2e/bench.mjs
import { gzipSync } from "node:zlib";
import { launchBrowser, requireBinary, startServer } from "./harness.mjs";

const LOADS = 10;
const binary = requireBinary();
const server = await startServer(binary);
const browser = await launchBrowser();
try {
  const times = [];
  let scriptBytes = 0;
  let scriptGzip = 0;
  for (let i = 0; i < LOADS; i++) {
    const context = await browser.newContext({ viewport: { width: 1100, height: 720 } });
    const page = await context.newPage();
    const scripts = [];
    page.on("response", async (res) => {
      if (res.request().resourceType() === "script" && res.url().includes("/assets/")) scripts.push(res);
    });
    await page.goto(server.url);
    const painted = await page.evaluate(
      () =>
        new Promise((resolve) => {
          new PerformanceObserver((list, observer) => {
            const entry = list.getEntries().find((e) => e.identifier === "connection-card");
            if (entry) {
              observer.disconnect();
              resolve(entry.renderTime || entry.loadTime);
            }
          }).observe({ type: "element", buffered: true });
        }),
    );
    times.push(painted);
    if (i === 0) {
      for (const res of scripts) {
        const body = await res.body();
        scriptBytes += body.length;
        scriptGzip += gzipSync(body, { level: 9 }).length;
      }
    }
    await context.close();
  }
  times.sort((a, b) => a - b);
  const median = (times[LOADS / 2 - 1] + times[LOADS / 2]) / 2;
  console.log(`navigation to connections list painted: median ${median.toFixed(1)} ms over ${LOADS} loads (min ${times[0].toFixed(1)}, max ${times[LOADS - 1].toFixed(1)})`);
  console.log(`JavaScript of the connections screen: ${(scriptBytes / 1024).toFixed(1)} KiB, ${(scriptGzip / 1024).toFixed(1)} KiB gzipped`);
} finally {
  await browser.close();
  await server.stop();
}
