// The end-to-end harness: the real `talvin serve` on a temporary HOME, Debian's Chromium through
// playwright-core, a tiny test runner, and screenshots under the build directory.
import { spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { chromium } from "playwright-core";

export const CHROMIUM_ARGS = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
];

export function requireBinary() {
  const binary = process.env.TALVIN_BINARY;
  if (!binary) throw new Error("set TALVIN_BINARY to the talvin program to test");
  return resolve(binary);
}

// Launches Chromium; Playwright gives each launch a fresh, temporary profile (user data directory).
export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

// Starts `talvin serve` on a fresh temporary HOME and resolves once it has printed its address.
// `env` adds to (or, with undefined, removes from) the environment the server starts with.
export async function startServer(binary, env = {}) {
  const home = mkdtempSync(join(tmpdir(), "talvin-e2e-"));
  const token = randomBytes(16).toString("hex");
  const child = spawn(binary, ["serve", "--port", "0"], {
    env: Object.fromEntries(
      Object.entries({ ...process.env, HOME: home, TALVIN_SERVE_TOKEN: token, ASAN_OPTIONS: "detect_leaks=0", ...env }).filter(
        ([, v]) => v !== undefined,
      ),
    ),
    stdio: ["ignore", "pipe", "pipe"],
  });
  const log = [];
  createInterface({ input: child.stderr }).on("line", (line) => log.push(line));
  const url = await new Promise((resolvePromise, reject) => {
    const timer = setTimeout(() => reject(new Error(`talvin serve printed no address:\n${log.join("\n")}`)), 30000);
    child.on("exit", (code) => reject(new Error(`talvin serve ended with ${code}:\n${log.join("\n")}`)));
    createInterface({ input: child.stdout }).on("line", (line) => {
      const m = /^Talvin is serving on (\S+)$/.exec(line);
      if (m) {
        clearTimeout(timer);
        resolvePromise(m[1]);
      }
    });
  });
  const base = url.split("#")[0];
  return {
    url,
    base,
    home,
    token,
    log,
    async stop() {
      if (child.exitCode === null) {
        const exited = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
        if (child.exitCode === null) child.kill("SIGKILL");
      }
      rmSync(home, { recursive: true, force: true });
    },
  };
}

// Watches a page for what must never happen: an uncaught error, a console error, a refused resource
// (Content-Security-Policy) and any request to another origin.
export function watchPage(page, base) {
  const problems = [];
  const origin = new URL(base).origin;
  page.on("pageerror", (err) => problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    if (msg.type() === "error") problems.push(`console error: ${msg.text()}`);
  });
  const paths = [];
  page.on("request", (req) => {
    const url = req.url();
    if (!url.startsWith(origin + "/") && !url.startsWith("data:")) problems.push(`request to another origin: ${url}`);
    else if (url.startsWith(origin + "/")) paths.push(new URL(url).pathname);
  });
  return {
    problems,
    paths,
    // Console errors the test itself caused on purpose (a rejected call it provoked) are allowed by pattern.
    check(allowed = []) {
      // A 422 answer is how the runtime protocol carries a rejected call; Chromium logs each one.
      const expected = [/Failed to load resource: the server responded with a status of 422/, ...allowed];
      const left = problems.filter((p) => !expected.some((re) => re.test(p)));
      if (left.length > 0) throw new Error(`the page reported:\n  ${left.join("\n  ")}`);
    },
  };
}

export function screenshotDir() {
  const dir = resolve(process.env.TALVIN_SCREENSHOTS ?? "../build/test/screenshots");
  mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs the cases one after another; prints one line per case and the summary line.
export async function runCases(cases, filter) {
  let passed = 0;
  let failed = 0;
  for (const [name, fn] of cases) {
    if (filter && !name.includes(filter)) continue;
    const started = Date.now();
    try {
      await fn();
      passed++;
      console.log(`ok    ${name} (${Date.now() - started} ms)`);
    } catch (err) {
      failed++;
      console.log(`FAIL  ${name} (${Date.now() - started} ms)\n${String(err?.stack ?? err).replace(/^/gm, "      ")}`);
    }
  }
  console.log(`e2e: ${passed} passed, ${failed} failed`);
  return failed === 0;
}
