import { describe, expect, it } from "vitest";
import { LosslessNumber, parseJSON } from "@/lib/json";
import type { CellValue, Row } from "@/lib/types";
import { defaultQueryName, nextResultSort, resultPageButtons, resultPageCount, rowCountText, sortRows } from "./resultRules";
import type { Sort } from "./tableRules";

const big = (text: string) => new LosslessNumber(text);
const column = (values: CellValue[]): Row[] => values.map((v, i) => ({ v, i }));
const sortedIds = (rows: Row[], dir: "asc" | "desc") => sortRows(rows, { column: "v", dir }).map((r) => r.i);

describe("sortRows", () => {
  it.each<[string, CellValue[], number[], number[]]>([
    ["nulls last in both directions", [3, null, 1, null, 2], [2, 4, 0, 1, 3], [0, 4, 2, 1, 3]],
    ["equal values keep their order", ["b", "a", "b", "a"], [1, 3, 0, 2], [0, 2, 1, 3]],
    // 2^53 + 1 and 2^53 are one double apart from nothing: only an exact comparison orders them.
    ["integers beyond 2^53 numerically", [big("9007199254740993"), big("9007199254740992"), 5, big("12345678901234567890")], [2, 1, 0, 3], [3, 0, 1, 2]],
    ["long decimals numerically, not as text", [big("10.000000000000000001"), 9.5, big("10.000000000000000000001"), -1], [3, 1, 2, 0], [0, 2, 1, 3]],
    ["texts by code units", ["b", "B", "a", "ä"], [1, 2, 0, 3], [3, 0, 2, 1]],
    ["false before true", [true, false, true], [1, 0, 2], [0, 2, 1]],
    ["a missing value counts as null", [undefined as unknown as CellValue, 2, 1], [2, 1, 0], [1, 2, 0]],
  ])("%s", (_, values, asc, desc) => {
    const rows = column(values);
    expect(sortedIds(rows, "asc")).toEqual(asc);
    expect(sortedIds(rows, "desc")).toEqual(desc);
  });

  it("sorts the exact numbers the bridge's parser produces", () => {
    const rows = parseJSON('[{"n":9007199254740993},{"n":null},{"n":9007199254740992},{"n":0.1}]') as Row[];
    expect(sortRows(rows, { column: "n", dir: "desc" }).map((r) => (r.n === null ? null : String(r.n)))).toEqual([
      "9007199254740993",
      "9007199254740992",
      "0.1",
      null,
    ]);
  });

  it("leaves the rows alone without a sort", () => {
    const rows = column([2, 1]);
    expect(sortRows(rows, null)).toBe(rows);
  });
});

describe("nextResultSort", () => {
  it.each<[Sort | null, string, Sort]>([
    [null, "a", { column: "a", dir: "asc" }],
    [{ column: "a", dir: "asc" }, "a", { column: "a", dir: "desc" }],
    [{ column: "a", dir: "desc" }, "a", { column: "a", dir: "asc" }],
    [{ column: "a", dir: "desc" }, "b", { column: "b", dir: "asc" }],
  ])("%j then %s", (current, col, next) => {
    expect(nextResultSort(current, col)).toEqual(next);
  });
});

describe("paging", () => {
  it.each<[number, number, number[], number | null]>([
    [0, 1, [1], null],
    [50, 1, [1], null],
    [51, 2, [1, 2], null],
    [250, 5, [1, 2, 3, 4, 5], null],
    [300, 6, [1, 2, 3, 4, 5], 6],
    [1000, 20, [1, 2, 3, 4, 5], 20],
  ])("%i rows", (rows, count, pages, last) => {
    expect(resultPageCount(rows)).toBe(count);
    expect(resultPageButtons(count)).toEqual({ pages, last });
  });
});

describe("texts", () => {
  it.each<[number, string]>([
    [0, "0 rows"],
    [1, "1 row"],
    [1000, "1,000 rows"],
  ])("row count %i", (n, text) => expect(rowCountText(n)).toBe(text));

  it.each<[string, string]>([
    ["SELECT 1", "SELECT 1"],
    ["x".repeat(50), "x".repeat(50)],
    ["x".repeat(51), `${"x".repeat(50)}…`],
  ])("default name of %s", (sql, name) => expect(defaultQueryName(sql)).toBe(name));
});
