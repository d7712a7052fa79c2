import { describe, expect, it } from "vitest";
import type { ColumnMeta, Row } from "@/lib/types";
import type { ColType } from "@/lib/utils";
import { MAX_COLUMN_WIDTH, resultColumnWidths, rowNumberWidth, tableColumnWidths } from "./columnWidths";

const col = (name: string, type = "TEXT", isPrimaryKey = false): ColumnMeta => ({ name, type, nullable: true, defaultValue: null, isPrimaryKey });
// A measure of 7 px a character, so the expected widths can be worked out by hand.
const measure = (text: string) => text.length * 7;
const width = (column: ColumnMeta, kind: ColType, values: Row[string][]) =>
  tableColumnWidths([column], [kind], values.map((v) => ({ [column.name]: v })), measure)[0];

describe("tableColumnWidths", () => {
  it.each([
    // The header: "id" (2 glyphs of 7.5 px), its chip (44 px) and the chevron's room (14 px), 6 px apart.
    { name: "short values leave the header's width", column: col("id", "INTEGER"), kind: "number" as ColType, values: [1, 2, 3], want: Math.round(15 + 6 + 44 + 6 + 14 + 29) },
    // "1,234,567,890" is 13 glyphs of 7.2 px, then padding, border and slack.
    { name: "a number is as wide as its grouped form", column: col("n", "BIGINT"), kind: "number" as ColType, values: [5, 1234567890], want: Math.round(13 * 7.2 + 29) },
    // A 200-character text shows its 36-character preview and "…" (37 × 7) beside the expand button.
    { name: "a long text takes the width of its preview and the expand button", column: col("note"), kind: "text" as ColType, values: ["x".repeat(200), "short"], want: 37 * 7 + 24 + 29 },
    { name: "a short text is measured whole", column: col("note"), kind: "text" as ColType, values: ["twenty characters!!!", null], want: 20 * 7 + 29 },
  ])("$name", ({ column, kind, values, want }) => {
    expect(width(column, kind, values)).toBe(want);
  });

  it("keeps a long column name in view and caps every column", () => {
    const long = col("a_rather_long_column_name_for_a_header", "CHARACTER VARYING(255)", true);
    const header = width(long, "text", ["x"]);
    // Chip, name of 38 glyphs at 7.5 px, "PK" and the chevron's room.
    expect(header).toBeGreaterThan(38 * 7.5);
    expect(header).toBeLessThanOrEqual(MAX_COLUMN_WIDTH);
    expect(tableColumnWidths([col("t")], ["text"], [{ t: "y".repeat(30) }], () => 10_000)[0]).toBe(MAX_COLUMN_WIDTH);
  });

  it("reads only the values of its own column, and a column of NULLs is as wide as its header", () => {
    const rows: Row[] = [{ a: "x".repeat(30), b: null }, { a: null, b: null }];
    const [a, b] = tableColumnWidths([col("a"), col("b")], ["text", "text"], rows, measure);
    expect(a).toBe(30 * 7 + 29);
    expect(b).toBe(tableColumnWidths([col("b")], ["text"], [], measure)[0]);
  });
});

it.each([
  [45, 48],
  [999, Math.ceil(3 * 6.6 + 29)],
  [10_000_000, Math.ceil(8 * 6.6 + 29)],
])("the row number column fits row %i in %i px", (last, want) => {
  expect(rowNumberWidth(last)).toBe(want);
});

describe("resultColumnWidths", () => {
  it("cuts texts at the result grid's 40 characters, without an expand button, and fits the header", () => {
    const rows: Row[] = [{ note: "y".repeat(100), n: 7 }];
    const [note, n] = resultColumnWidths(["note", "n"], ["text", "number"], rows, measure);
    expect(note).toBe(41 * 7 + 29);
    // The header: the kind icon, the name (or the kind's label, wider here) and the chevron's room.
    expect(n).toBe(Math.max(96, Math.round(14 + 6 + 4 * 6 + 6 + 14 + 29)));
    const long = "a_column_name_that_is_long_enough_to_matter";
    expect(resultColumnWidths([long], ["number"], [{ [long]: 1 }], measure)[0]).toBe(Math.round(14 + 6 + long.length * 7.5 + 6 + 14 + 29));
  });
});
