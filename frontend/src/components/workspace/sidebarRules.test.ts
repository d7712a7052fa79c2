import { describe, expect, it } from "vitest";
import { columnIconKind, listKeyTarget, matchesSearch } from "./sidebarRules";

describe("the sidebar search", () => {
  it.each([
    ["", ["orders"], true],
    ["  ", ["orders"], true],
    ["ORD", ["orders"], true],
    ["item", ["orders", "order_items"], true],
    ["xyz", ["orders"], false],
  ])("%j in %j", (search, texts, expected) => expect(matchesSearch(search, ...texts)).toBe(expected));
});

describe("column type icons", () => {
  it.each([
    ["INTEGER", "number"],
    ["uuid", "number"],
    ["varchar(255)", "text"],
    ["boolean", "boolean"],
    ["timestamp with time zone", "datetime"],
    ["DATE", "datetime"],
    ["numeric(10,2)", "number"],
    ["double precision", "number"],
    ["jsonb", "text"],
    ["point", "number"], // holds "int" too
    // "interval" holds "int", and the first rule that applies wins
    ["interval", "number"],
  ])("%s", (declared, kind) => expect(columnIconKind(declared)).toBe(kind));
});

describe("moving between schema rows with the keyboard", () => {
  it.each([
    ["ArrowDown", 0, 5, 1],
    ["ArrowDown", 4, 5, 4], // stays on the last row
    ["ArrowUp", 0, 5, 0], // stays on the first row
    ["ArrowUp", 3, 5, 2],
    ["Home", 3, 5, 0],
    ["End", 1, 2000, 1999],
    ["Enter", 1, 5, null],
    ["ArrowDown", 0, 0, null],
  ])("%s from row %i of %i", (key, index, count, target) => expect(listKeyTarget(key, index, count)).toBe(target));
});
