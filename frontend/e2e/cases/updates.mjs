// The update notifications against the real updater: a manifest and release server of this file on loopback,
// `talvin serve` pointed at it, releases signed with the test key the test build trusts.
//
// The test binary sits in a build tree, where preparing an update is refused before any download. The
// download and verification paths therefore run from a hard link of the binary in a temporary install folder.
import assert from "node:assert/strict";
import { createHash, createPrivateKey, sign } from "node:crypto";
import { execFileSync } from "node:child_process";
import { copyFileSync, existsSync, linkSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { binary, shoot, visible, withApp } from "../app.mjs";
import { watchPage } from "../harness.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const releaseKey = createPrivateKey(readFileSync(join(here, "../../../tests/update/keys/test_release_key.pem")));
const arch = { x64: "amd64", arm64: "arm64" }[process.arch];
const platform = `linux-${arch}`;
const releaseFile = `Talvin-${platform}.tar.gz`;
const RUNNING = "0.2.1"; // the test build's version

// The statement the vendor signs: version, platform and the file's SHA-256 (see scripts/sign-release.sh).
function signedManifest(version, bytes, { badSignature = false, sha256 } = {}) {
  const digest = sha256 ?? createHash("sha256").update(bytes).digest("hex");
  const statement = `talvin-release\nversion: ${version}\nplatform: ${platform}\nsha256: ${digest}\n`;
  const signature = sign(null, Buffer.from(badSignature ? statement.replace(version, "9.9.9") : statement), releaseKey);
  return { version, sha256: { [platform]: digest }, signature: { [platform]: signature.toString("base64") } };
}

// The vendor's site: /update.json and the release file, recording every request.
async function startReleaseServer(manifest, release) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    if (req.url === "/update.json") {
      res.writeHead(200, { "Content-Type": "application/json" });
      res.end(JSON.stringify(manifest));
    } else if (req.url === `/downloads/${releaseFile}`) {
      res.writeHead(200, { "Content-Type": "application/gzip", "Content-Length": release.length });
      res.end(release);
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    env: { TALVIN_UPDATE_MANIFEST_URL: `${base}/update.json`, TALVIN_UPDATE_DOWNLOAD_BASE: `${base}/downloads` },
    close: () => new Promise((r) => server.close(r)),
  };
}

async function withReleases(manifest, release, fn) {
  const site = await startReleaseServer(manifest, release);
  try {
    await fn(site);
  } finally {
    await site.close();
  }
}

// Like withApp, but the program runs from a hard link (a copy across file systems) of the test binary in a
// fresh install folder outside the build tree, so the updater goes on to download and verify.
async function withInstalledApp(env, fn) {
  const root = mkdtempSync(join(tmpdir(), "talvin-e2e-install-"));
  const installed = join(root, "Talvin", "talvin");
  mkdirSync(dirname(installed));
  try {
    linkSync(binary, installed);
  } catch {
    copyFileSync(binary, installed);
  }
  try {
    await withApp({ env, program: installed }, (page, server, watch) => fn(page, server, watch, root));
  } finally {
    rmSync(root, { recursive: true, force: true });
  }
}

const release = Buffer.from("a release archive stands in here: only its bytes are checked before installing\n");
// A release whose "talvin" is a small program that records how it was started and ends with status 0, which
// the updater counts as a successful start.
function newVersionRelease() {
  const dir = mkdtempSync(join(tmpdir(), "talvin-e2e-release-"));
  try {
    mkdirSync(join(dir, "Talvin"));
    writeFileSync(
      join(dir, "Talvin", "talvin"),
      '#!/bin/sh\nprintf "0.3.0 %s\\n" "$*" >"$(dirname "$0")/started"\n',
      { mode: 0o755 },
    );
    return execFileSync("tar", ["-czf", "-", "-C", dir, "Talvin"]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

// Polls a condition that another process brings about (the updater runs detached from everything here).
async function until(what, fn, timeout = 60000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

const readIf = (path) => (existsSync(path) ? readFileSync(path, "utf8") : "");

// Both themes through the system preference the default theme follows, so the toasts' own colours switch
// too (they take the theme from the provider, not from the page's class).
async function shootThemes(page, name) {
  for (const colorScheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme });
    await page.waitForFunction((dark) => document.documentElement.classList.contains("dark") === dark, colorScheme === "dark");
    await shoot(page, `${name}-${colorScheme}`);
  }
  await page.emulateMedia({ colorScheme: "light" });
}

const toastOf = (page, title) => page.locator("[data-sonner-toast]").filter({ hasText: title });
const offerTitle = (v) => `Talvin ${v} is available`;

async function acceptOffer(page, version) {
  const offer = toastOf(page, offerTitle(version));
  await visible(offer, 30000);
  await offer.getByRole("button", { name: "Update Now" }).click();
}

// The failure toast, its reason from the updater, and no restart offer.
async function expectFailure(page, reason) {
  const failed = toastOf(page, "Update failed. Please download manually.");
  await visible(failed, 30000);
  await visible(failed.getByText(reason));
  assert.equal(await toastOf(page, /ready$/).count(), 0);
  await toastOf(page, offerTitle("0.3.0")).waitFor({ state: "detached" });
  return failed;
}

export default [
  [
    "update: a newer signed version is offered; Dismiss closes the offer",
    () =>
      withReleases(signedManifest("0.3.0", release), release, (site) =>
        withApp({ env: site.env }, async (page, server, watch) => {
          const offer = toastOf(page, offerTitle("0.3.0"));
          await visible(offer, 30000);
          await visible(offer.getByText("A new version is ready to download."));
          await visible(offer.getByRole("button", { name: "Update Now" }));
          await shootThemes(page, "update-offer");
          await offer.getByRole("button", { name: "Dismiss" }).click();
          await offer.waitFor({ state: "detached" });
          assert.deepEqual(site.requests, ["/update.json"], "nothing is downloaded before the user asks");
          watch.check();
        }),
      ),
  ],
  [
    "update: the same or an older version offers nothing",
    async () => {
      for (const version of [RUNNING, "0.1.9"]) {
        await withReleases(signedManifest(version, release), release, (site) =>
          withApp({ env: site.env }, async (page, server, watch) => {
            // A second tab, watched from its first request, so the wait ends on the check's own answer.
            const tab = await page.context().newPage();
            const tabWatch = watchPage(tab, server.base);
            const answered = tab.waitForResponse((r) => r.url().includes("/__talvin/call/CheckForUpdates"), { timeout: 30000 });
            await tab.goto(server.url);
            const answer = await (await answered).text();
            assert.ok(answer.includes('"available":false'), `the check answered ${answer}`);
            await visible(tab.getByRole("button", { name: "Add connection" }));
            // Two frames after the answer, anything it caused is on screen.
            await tab.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
            assert.equal(await tab.locator("[data-sonner-toast]").count(), 0, `no toast for ${version}`);
            assert.equal(await page.locator("[data-sonner-toast]").count(), 0, `no toast for ${version}`);
            tabWatch.check();
            assert.ok(site.requests.length >= 1 && site.requests.every((r) => r === "/update.json"), site.requests.join());
            watch.check();
          }),
        );
      }
    },
  ],
  [
    "update: from the build tree, Update Now downloads nothing and fails with the reason",
    () =>
      withReleases(signedManifest("0.3.0", release), release, (site) =>
        withApp({ env: site.env }, async (page, server, watch) => {
          await acceptOffer(page, "0.3.0");
          const failed = await expectFailure(page, /cannot update a build tree/);
          // This build has no website address, so there is no manual download to offer.
          assert.equal(await failed.getByRole("button", { name: "Download" }).count(), 0);
          await shootThemes(page, "update-failed");
          assert.deepEqual(site.requests, ["/update.json", "/update.json"]);
          watch.check([/PrepareUpdate failed/]);
        }),
      ),
  ],
  [
    "update: installed outside the build tree, a verified release is ready to restart; Later keeps it",
    () =>
      withReleases(signedManifest("0.3.0", release), release, (site) =>
        withInstalledApp(site.env, async (page, server, watch) => {
          await acceptOffer(page, "0.3.0");
          const ready = toastOf(page, "Talvin 0.3.0 ready");
          await visible(ready, 60000);
          await visible(ready.getByText("Restart to apply the update."));
          await visible(ready.getByRole("button", { name: "Restart Now" }));
          assert.ok(site.requests.includes(`/downloads/${releaseFile}`), "the release was downloaded");
          assert.ok(
            server.log.some((l) => l.includes(`PrepareUpdate: signature verified for ${platform} 0.3.0`)),
            "the updater verified the signature",
          );
          await shootThemes(page, "update-ready");
          await ready.getByRole("button", { name: "Later" }).click();
          await ready.waitFor({ state: "detached" });
          watch.check();
        }),
      ),
  ],
  [
    "update: a bad signature or a wrong checksum is refused after the download",
    async () => {
      const cases = [
        // Signed, but for another version than the manifest claims.
        [signedManifest("0.3.0", release, { badSignature: true }), /signature check failed/],
        // The manifest's checksum (validly signed) does not match the bytes served.
        [signedManifest("0.3.0", release, { sha256: "0".repeat(64) }), /SHA256 mismatch/],
      ];
      for (const [manifest, reason] of cases) {
        await withReleases(manifest, release, (site) =>
          withInstalledApp(site.env, async (page, server, watch) => {
            await acceptOffer(page, "0.3.0");
            await expectFailure(page, reason);
            assert.ok(site.requests.includes(`/downloads/${releaseFile}`), "the release was downloaded");
            assert.ok(!server.log.some((l) => /version 0\.3\.0 is ready/.test(l)), "nothing was prepared");
            watch.check([/PrepareUpdate failed/]);
          }),
        );
      }
    },
  ],
  [
    "update: Restart Now quits, the updater swaps the install folder and starts the new version",
    async () => {
      const next = newVersionRelease();
      await withReleases(signedManifest("0.3.0", next), next, (site) =>
        withInstalledApp(site.env, async (page, server, watch, root) => {
          await acceptOffer(page, "0.3.0");
          const ready = toastOf(page, "Talvin 0.3.0 ready");
          await visible(ready, 60000);
          watch.check();
          await ready.getByRole("button", { name: "Restart Now" }).click();
          // The program quits by itself; the updater waits for that, swaps, and starts what it unpacked.
          const updaterLog = join(server.home, ".talvin", "talvin-updater.log");
          const log = await until("the updater to finish", () => {
            const text = readIf(updaterLog);
            return /=== Update Complete ===|ERROR:/.test(text) && text;
          });
          assert.match(log, /=== Update Complete ===/, log);
          assert.match(log, /Swapping versions\.\.\.[\s\S]*Starting the new version\.\.\.[\s\S]*The new version is running/, log);
          assert.ok(server.log.some((l) => l.includes("ApplyUpdate: launching updater")), "the program launched the updater");
          // The new version ran from the install folder with the arguments the old one was started with.
          const install = join(root, "Talvin");
          assert.match(readIf(join(install, "started")), /^0\.3\.0 serve --port 0\n$/);
          assert.match(readFileSync(join(install, "talvin"), "utf8"), /^#!\/bin\/sh/, "the binary was replaced");
          // Nothing is left beside it: no staging folder, no kept previous version.
          assert.deepEqual(readdirSync(root), ["Talvin"]);
        }),
      );
    },
  ],
];
