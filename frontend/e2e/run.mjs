// End-to-end tests of the page against the real backend: `talvin serve` on a temporary HOME, driven in
// Debian's Chromium. Every screen and dialog is photographed in light and dark under the build directory.
// Each file of cases/ exports its list of [name, fn] cases; they run in the files' alphabetical order.
//
//   TALVIN_BINARY=build/test/talvin node e2e/run.mjs [name filter]
import { existsSync, readdirSync } from "node:fs";
import { browser, shots } from "./app.mjs";
import { runCases } from "./harness.mjs";

const caseDir = new URL("./cases/", import.meta.url);
const cases = [];
for (const file of readdirSync(caseDir).filter((f) => f.endsWith(".mjs")).sort()) {
  cases.push(...(await import(new URL(file, caseDir).href)).default);
}

let ok = false;
try {
  ok = await runCases(cases, process.argv[2]);
} finally {
  await browser.close();
}
if (!existsSync(shots)) console.log("no screenshots written");
else console.log(`screenshots: ${shots}`);
process.exit(ok ? 0 : 1);
