import { describe, expect, it } from "vitest";
import { columnIconKind, matchesSearch } from "./sidebarRules";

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
