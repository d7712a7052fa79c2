import { describe, expect, it } from "vitest";
import { resultColumns } from "./resultColumns";
import type { Row } from "./types";

describe("resultColumns", () => {
  const rows: Row[] = [{ a: 1, z: 2 }, { a: 3, m: null, z: 4 }];
  it.each<[string, Row[] | null, string[] | undefined | null, string[]]>([
    ["the statement's order when sent", rows, ["z", "a", "m"], ["z", "a", "m"]],
    ["keys in the order first met without it", rows, undefined, ["a", "z", "m"]],
    ["a null columns member counts as absent", rows, null, ["a", "z", "m"]],
    ["a name returned twice is shown once", [{ n: 1 }], ["n", "n"], ["n"]],
    ["columns of an empty result", [], ["id", "name"], ["id", "name"]],
    ["no rows and no columns", null, undefined, []],
    ["a key the columns miss is kept at the end", [{ a: 1, b: 2 }], ["b"], ["b", "a"]],
  ])("%s", (_, input, columns, expected) => {
    expect(resultColumns(input, columns)).toEqual(expected);
  });
});
