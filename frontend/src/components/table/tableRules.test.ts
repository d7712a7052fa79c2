import { describe, expect, it } from "vitest";
import { parseJSON } from "@/lib/json";
import type { Row } from "@/lib/types";
import {
  bareType,
  filterRows,
  groupedNumber,
  isTrueValue,
  nextSort,
  pageButtons,
  splitDatetime,
  textPreview,
  toTSV,
  totalPages,
} from "./tableRules";

describe("page buttons", () => {
  it.each([
    [1, 20, [1, 2, 3, 4, 5, 6, 20]],
    [10, 20, [1, 8, 9, 10, 11, 12, 20]],
    [20, 20, [1, 15, 16, 17, 18, 19, 20]],
    [3, 20, [1, 2, 3, 4, 5, 6, 20]],
    [4, 20, [1, 2, 3, 4, 5, 6, 20]],
    [5, 20, [1, 3, 4, 5, 6, 7, 20]],
    [1, 1, [1]],
    [3, 7, [1, 2, 3, 4, 5, 6, 7]],
    [8, 8, [1, 3, 4, 5, 6, 7, 8]],
  ])("page %d of %d", (current, total, expected) => {
    expect(pageButtons(current, total)).toEqual(expected);
  });

  it.each([
    [0, 50, 1],
    [145, 50, 3],
    [150, 50, 3],
    [151, 50, 4],
  ])("%d rows at %d a page make %d pages", (rows, size, pages) => expect(totalPages(rows, size)).toBe(pages));
});

describe("sorting by header clicks", () => {
  it("cycles none, asc, desc, none, and another column starts at asc", () => {
    const a1 = nextSort(null, "a");
    expect(a1).toEqual({ column: "a", dir: "asc" });
    const a2 = nextSort(a1, "a");
    expect(a2).toEqual({ column: "a", dir: "desc" });
    expect(nextSort(a2, "a")).toBeNull();
    expect(nextSort(a2, "b")).toEqual({ column: "b", dir: "asc" });
  });
});

describe("filter and copy on the loaded page", () => {
  const rows = parseJSON(
    '[{"id":1,"name":"Alpha","note":null},{"id":2,"name":"beta","note":"null"},{"id":12345678901234567890,"name":"Gamma"}]',
  ) as Row[];
  const columns = ["id", "name", "note"];

  it.each([
    ["", [0, 1, 2]],
    ["   ", [0, 1, 2]],
    ["ALPHA", [0]],
    ["null", [1]], // a null value is never searched; the text "null" is
    ["4567890", [2]], // exact numbers are searched by their digits
    ["zzz", []],
  ])("filter %j", (filter, shown) => {
    expect(filterRows(rows, columns, filter)).toEqual(shown.map((i) => rows[i]));
  });

  it("copies every loaded row as TSV with NULL for null and missing values", () => {
    expect(toTSV(rows, columns)).toBe(
      "id\tname\tnote\n1\tAlpha\tNULL\n2\tbeta\tnull\n12345678901234567890\tGamma\tNULL",
    );
  });
});

describe("cell forms", () => {
  it.each([
    ["varchar(255)", "varchar"],
    ["numeric(10,2)", "numeric"],
    ["integer", "integer"],
    ["decimal(10,2) unsigned", "decimal unsigned"],
  ])("type %s", (declared, bare) => expect(bareType(declared)).toBe(bare));

  it.each([
    ["2024-10-01 09:15:00", "2024-10-01", "09:15:00"],
    ["2024-10-01T09:15:00.123Z", "2024-10-01", "09:15:00"],
    ["2024-10-01", "2024-10-01", null],
  ])("date-time %s", (text, date, time) => expect(splitDatetime(text)).toEqual({ date, time }));

  it.each([
    [true, true],
    ["true", true],
    [1, true],
    [false, false],
    [0, false],
    ["yes", false],
  ])("boolean %j is true: %s", (value, expected) => expect(isTrueValue(value)).toBe(expected));

  it("shows 36 characters whole and cuts 37", () => {
    expect(textPreview("x".repeat(36))).toBeNull();
    expect(textPreview("y".repeat(37))).toBe(`${"y".repeat(36)}…`);
  });

  it.each([
    [1234567, "1,234,567"],
    [-1234.5, "-1,234.5"],
  ])("number %d grouped", (value, text) => expect(groupedNumber(value, "en-US")).toBe(text));

  it("groups an exact number without losing digits", () => {
    const big = (parseJSON("[12345678901234567890.125]") as unknown[])[0] as Parameters<typeof groupedNumber>[0];
    expect(groupedNumber(big, "en-US")).toBe("12,345,678,901,234,567,890.125");
  });

  it("uses each locale's own separators, for plain and exact numbers alike", () => {
    const big = (parseJSON("[12345678901234567890.125]") as unknown[])[0] as Parameters<typeof groupedNumber>[0];
    expect(groupedNumber(1234567.5, "de-DE")).toBe("1.234.567,5");
    expect(groupedNumber(big, "de-DE")).toBe("12.345.678.901.234.567.890,125");
    expect(groupedNumber(1234567.5, "en-US")).toBe("1,234,567.5");
  });
});
