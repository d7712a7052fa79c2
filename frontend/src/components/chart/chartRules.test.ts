import { describe, expect, it } from "vitest";
import { LosslessNumber } from "@/lib/json";
import type { Row } from "@/lib/types";
import type { ColType } from "@/lib/utils";
import {
  chartColumns,
  chartPoints,
  defaultSeries,
  formatTick,
  isChartable,
  labelInterval,
  maxBarSize,
  pointLabel,
  pointsNote,
  seriesColor,
  tiltLabels,
  toggleSeries,
} from "./chartRules";

describe("isChartable", () => {
  it.each<[ColType[], boolean]>([
    [["text", "number"], true],
    [["datetime", "number", "number"], true],
    [["number", "number"], false],
    [["text", "text"], false],
    [["uuid", "boolean", "number"], false],
    [[], false],
  ])("%j", (kinds, chartable) => expect(isChartable(kinds)).toBe(chartable));
});

describe("series", () => {
  const kinds: ColType[] = ["number", "text", "number", "number", "datetime", "number", "number", "number", "number"];
  const columns = ["n1", "name", "n2", "n3", "day", "n4", "n5", "n6", "n7"];
  const { labels, numbers } = chartColumns(columns, kinds);

  it("takes label and number columns in column order, five series at first", () => {
    expect(labels).toEqual(["name", "day"]);
    expect(numbers).toEqual(["n1", "n2", "n3", "n4", "n5", "n6", "n7"]);
    expect(defaultSeries(numbers)).toEqual(["n1", "n2", "n3", "n4", "n5"]);
    expect(defaultSeries(["a", "b"])).toEqual(["a", "b"]);
  });

  it.each<[string[], string, string[]]>([
    [["n1", "n2", "n3", "n4", "n5"], "n7", ["n1", "n2", "n3", "n4", "n5", "n7"]],
    [["n1", "n5"], "n3", ["n1", "n3", "n5"]],
    [["n1", "n5"], "n1", ["n5"]],
    [["n5"], "n5", ["n5"]],
  ])("%j toggling %s", (active, column, next) => expect(toggleSeries(active, column, numbers)).toEqual(next));

  it("colours repeat after seven", () => {
    expect([0, 1, 6, 7, 8].map(seriesColor)).toEqual(["#0ea5e9", "#f59e0b", "#64748b", "#0ea5e9", "#f59e0b"]);
  });
});

describe("labels and ticks", () => {
  it.each<[Row[string] | undefined, string]>([
    ["Electronics", "Electronics"],
    ["x".repeat(20), "x".repeat(20)],
    ["x".repeat(21), `${"x".repeat(20)}…`],
    [null, "–"],
    [undefined, "–"],
    [new LosslessNumber("12345678901234567890123"), "12345678901234567890…"],
  ])("label of %s", (value, label) => expect(pointLabel(value)).toBe(label));

  it.each<[number, string]>([
    [0, "0"],
    [999, "999"],
    [1000, "1.0k"],
    [1500, "1.5k"],
    [2000, "2.0k"],
    [12.5, "12.5"],
  ])("tick %d", (v, text) => expect(formatTick(v)).toBe(text));

  it.each<[number, number]>([
    [10, 0],
    [30, 0],
    [31, 2],
    [45, 3],
    [200, 13],
  ])("%i points skip %i labels between two drawn", (points, skip) => expect(labelInterval(points)).toBe(skip));

  it.each<[ColType, number, boolean]>([
    ["text", 10, false],
    ["text", 11, true],
    ["datetime", 3, true],
  ])("%s with %i points tilted: %s", (kind, points, tilted) => expect(tiltLabels(kind, points)).toBe(tilted));

  it("bars are narrower with several series", () => {
    expect([1, 2, 5].map(maxBarSize)).toEqual([48, 24, 24]);
  });
});

describe("points", () => {
  it("charts the first 200 rows in their own order, nulls as gaps", () => {
    const rows: Row[] = Array.from({ length: 1000 }, (_, i) => ({ name: `r${i}`, a: i, b: i % 2 ? null : new LosslessNumber("9007199254740993") }));
    const points = chartPoints(rows, "name", ["a", "b"]);
    expect(points).toHaveLength(200);
    expect(points[0]).toEqual({ label: "r0", values: [0, 9007199254740992], raw: [0, new LosslessNumber("9007199254740993")] });
    expect(points[199]).toEqual({ label: "r199", values: [199, null], raw: [199, null] });
    expect(pointsNote(1000)).toBe("Showing first 200 of 1000 rows");
    expect(pointsNote(200)).toBeNull();
  });
});
