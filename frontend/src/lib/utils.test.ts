import { describe, expect, it } from "vitest";
import { parseJSON } from "./json";
import { inferType } from "./utils";

describe("inferType", () => {
  it.each<[string, unknown[], string]>([
    ["no values", [], "text"],
    ["only nulls", [null, null], "text"],
    ["booleans and nulls", [true, null, false], "boolean"],
    ["numbers", [1, 2.5, -3, null], "number"],
    ["exact numbers among plain ones", [1, parseJSON("9007199254740993"), parseJSON("0.12345678901234567890")], "number"],
    ["the number 1 and the text 1", [1, "1"], "text"],
    ["dates and date-times", ["2024-01-31", "2023-12-01T10:00:00Z", null], "datetime"],
    ["a value missing from a row", ["2024-01-31", undefined], "text"],
    ["UUIDs in either case", ["3F2504E0-4F89-11D3-9A0C-0305E82C3301", "a3bb189e-8bf9-3888-9912-ace4e6543002"], "uuid"],
    ["almost a UUID", ["3F2504E0-4F8-11D3-9A0C-0305E82C3301"], "text"],
    ["numbers and booleans", [1, true], "text"],
    ["plain texts", ["abc", "def"], "text"],
  ])("%s", (_, values, kind) => {
    expect(inferType(values)).toBe(kind);
  });
});
