// The standalone scripted model relay (tests/support) for chat cases: a script of turns written to a file, the
// relay started on a free loopback port, and every request it receives recorded.
import { spawn } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { createInterface } from "node:readline";
import { binary } from "./app.mjs";

export const relayBinary = resolve(process.env.TALVIN_SCRIPTED_RELAY ?? join(dirname(binary), "tests", "talvin-scripted-relay"));

// Turn builders: each returns one turn of the relay script.
export const text = (t) => ({ type: "text_delta", text: t });
export const done = { type: "done" };
export function answer(...pieces) {
  return { events: [...pieces.map(text), done] };
}
export function toolCall(id, name, input, before = []) {
  return {
    events: [
      ...before.map(text),
      { type: "tool_call_start", toolCallId: id, toolName: name },
      { type: "tool_call_done", toolCallId: id, toolName: name, toolInput: JSON.stringify(input) },
      done,
    ],
  };
}

// Starts the relay with `turns`, runs `fn(url, requests)` and stops the relay. `requests()` reads the bodies
// received so far.
export async function withRelay(turns, fn) {
  if (!existsSync(relayBinary)) throw new Error(`no scripted relay at ${relayBinary} (build the talvin-scripted-relay target)`);
  const dir = mkdtempSync(join(tmpdir(), "talvin-relay-"));
  const script = join(dir, "script.json");
  const record = join(dir, "requests.jsonl");
  writeFileSync(script, JSON.stringify(turns));
  const child = spawn(relayBinary, [script, "--record", record], { stdio: ["ignore", "pipe", "inherit"] });
  try {
    const url = await new Promise((res, rej) => {
      const timer = setTimeout(() => rej(new Error("the scripted relay printed no address")), 15000);
      child.on("exit", (code) => rej(new Error(`the scripted relay ended with ${code}`)));
      createInterface({ input: child.stdout }).once("line", (line) => {
        clearTimeout(timer);
        res(line.trim());
      });
    });
    const requests = () =>
      existsSync(record)
        ? readFileSync(record, "utf8")
            .split("\n")
            .filter(Boolean)
            .map((l) => JSON.parse(l).body)
        : [];
    return await fn(url, requests);
  } finally {
    if (child.exitCode === null) {
      const exited = new Promise((r) => child.once("exit", r));
      child.kill("SIGTERM");
      await Promise.race([exited, new Promise((r) => setTimeout(r, 3000))]);
    }
    rmSync(dir, { recursive: true, force: true });
  }
}
