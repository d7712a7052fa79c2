// Measures read from Chromium's performance timeline for the benchmark scripts: from a click to the first
// element-timing entry of a given name painted after it, with the longest main-thread task and the longest
// gap between two animation frames seen meanwhile (a frozen frame shows as a long gap).

// Arms the page for one measure; the next click starts it.
export const arm = (page, mark) =>
  page.evaluate((mark) => {
    const b = (window.__bench = { click: null, paint: null, longest: 0, gap: 0, painted: [] });
    window.__benchObserver?.disconnect();
    const observer = new PerformanceObserver((list) => {
      for (const e of list.getEntries()) {
        if (e.entryType === "longtask") b.longest = Math.max(b.longest, e.duration);
        else if (e.identifier === mark && b.click !== null && e.renderTime >= b.click) {
          b.painted.push({ at: e.renderTime - b.click, text: e.element?.textContent ?? "" });
          if (b.paint === null) b.paint = e.renderTime;
        }
      }
    });
    observer.observe({ type: "element" });
    observer.observe({ type: "longtask" });
    window.__benchObserver = observer;
    let last = performance.now();
    const frame = (now) => {
      if (b.click !== null) b.gap = Math.max(b.gap, now - last);
      last = now;
      if (window.__bench === b) requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
    document.addEventListener("click", (e) => (b.click = e.timeStamp), { capture: true, once: true });
  }, mark);

// What the armed measure saw, once `done` (a page function) holds; a long task is reported after it ends.
export async function readMeasure(page, done = () => window.__bench.paint !== null, timeout = 120000) {
  await page.waitForFunction(done, null, { timeout, polling: 50 });
  await page.waitForTimeout(150);
  return page.evaluate(() => {
    const b = window.__bench;
    return { ms: b.paint - b.click, longest: b.longest, gap: b.gap, painted: b.painted };
  });
}

export async function clickToPaint(page, locator, mark) {
  await arm(page, mark);
  await locator.click();
  return readMeasure(page);
}

export const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

export const ms = (x) => `${x.toFixed(1)} ms`;
export const longestText = (x) => (x ? ms(x) : "none over 50 ms");
