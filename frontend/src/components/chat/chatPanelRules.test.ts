import { describe, expect, it } from "vitest";
import type { ChatMessageData, ToolPart } from "@/hooks/chatRules";
import { LosslessNumber } from "@/lib/json";
import type { Row } from "@/lib/types";
import {
  formatToolName,
  fuzzyMatch,
  insertMention,
  markdownBlocks,
  mentionedTables,
  mentionSpans,
  mentionSuggestions,
  moveSelection,
  resultTabOf,
  rowForm,
  rowsToTSV,
  safeHref,
  sortRows,
  starterSuggestions,
  waitingLabel,
} from "./chatPanelRules";

const TABLES = ["orders", "order_items", "customers"];

describe("mentions", () => {
  it.each([
    ["@orders and @customers", ["orders", "customers"]],
    ["@orders @orders", ["orders", "orders"]],
    ["@Orders is not orders", []],
    ["mail me@orders.com", ["orders"]],
    ["@order_items, @nope", ["order_items"]],
  ])("%s", (text, tables) => expect(mentionedTables(text, TABLES)).toEqual(tables));

  it("highlights only known tables", () => {
    expect(mentionSpans("see @orders and @Orders", TABLES)).toEqual([
      { text: "see ", mention: false },
      { text: "@orders", mention: true },
      { text: " and @Orders", mention: false },
    ]);
  });

  it.each([
    ["@ord", ["orders", "order_items"]],
    ["@oi", ["order_items"]],
    ["@", TABLES],
    ["@ORD", ["orders", "order_items"]],
    ["@zz", []],
    ["no mention", []],
    ["@orders ", []],
  ])("suggestions for %j", (before, expected) => expect(mentionSuggestions(before, TABLES)).toEqual(expected));

  it("offers at most eight, in the list's order, and nothing without tables", () => {
    const many = Array.from({ length: 12 }, (_, i) => `t${i}`);
    expect(mentionSuggestions("@t", many)).toEqual(many.slice(0, 8));
    expect(mentionSuggestions("@", [])).toEqual([]);
  });

  it.each([
    ["orders", "ord", true],
    ["order_items", "oi", true],
    ["customers", "cst", true],
    ["customers", "tsc", false],
    ["anything", "", true],
  ])("fuzzyMatch(%s, %s)", (name, query, ok) => expect(fuzzyMatch(name, query)).toBe(ok));

  it("inserting replaces the partial word before the caret and keeps the rest", () => {
    expect(insertMention("show @ord please", 9, "orders")).toEqual({ text: "show @orders  please", caret: 13 });
    expect(insertMention("@", 1, "customers")).toEqual({ text: "@customers ", caret: 11 });
  });

  it.each([
    [null, 1, 0],
    [null, -1, 0],
    [0, 1, 1],
    [2, 1, 2],
    [0, -1, 0],
  ] as const)("selection from %s by %s", (from, step, to) => expect(moveSelection(from, 3, step)).toBe(to));
});

describe("starter suggestions", () => {
  it.each([
    [[], ["List all tables in this database", "Show me the full schema", "What indexes exist?", "Show any foreign key relationships"]],
    [["a"], ["Describe @a", "Show 10 rows from @a", "List all tables", "What indexes are on @a?"]],
    [["a", "b"], ["Describe @a", "Show 10 rows from @b", "How are @a and @b related?", "What indexes are on @a?"]],
    [["a", "b", "c", "d"], ["Describe @a", "Show 10 rows from @b", "How are @a and @b related?", "How many records in @c?"]],
  ])("with %j", (tables, expected) => expect(starterSuggestions(tables)).toEqual(expected));
});

describe("tool rows", () => {
  it.each([
    ["run_query", "Run Query"],
    ["list_tables", "List Tables"],
    ["get_schema", "Get Schema"],
    ["unknown", "Unknown"],
  ])("formatToolName(%s)", (name, shown) => expect(formatToolName(name)).toBe(shown));

  const part = (name: string, extra: Partial<ToolPart>): ToolPart => ({ type: `tool-${name}`, toolCallId: "c", toolName: name, state: "output-available", input: {}, ...extra });
  it.each([
    ["running", part("run_query", { state: "input-streaming" }), { form: "read", running: true, summary: null }],
    ["a query", part("run_query", { output: { rows: [{}], rowCount: 1, truncated: false, success: true } }), { form: "read", running: false, summary: "1 row" }],
    ["a truncated query", part("run_query", { output: { rows: [], rowCount: 200, truncated: true, success: true } }), { form: "read", running: false, summary: "200 rows, truncated" }],
    ["a schema", part("get_schema", { output: { tableName: "orders", columns: [{}, {}], success: true } }), { form: "read", running: false, summary: "orders · 2 cols" }],
    ["a table list", part("list_tables", { output: { tables: ["a"], success: true } }), { form: "read", running: false, summary: "1 table" }],
    ["a mutation", part("run_mutation", { output: { rowCount: 3, success: true } }), { form: "mutation", rowCount: 3 }],
    ["a database failure", part("run_query", { output: { rows: [], rowCount: 0, truncated: false, success: false, error: "no such table: x" } }), { form: "error", text: "no such table: x" }],
    ["a tool error", part("run_query", { state: "error", errorText: "skipped by user" }), { form: "error", text: "skipped by user" }],
    ["an error without text", part("run_query", { state: "error" }), { form: "error", text: "error" }],
    ["output that is not JSON", part("run_query", { output: "plain" }), { form: "read", running: false, summary: null }],
  ])("%s", (_name, p, expected) => expect(rowForm(p)).toEqual(expected));

  it("opens the three kinds of result tab", () => {
    const rows = [{ id: 1 }, { id: 2 }];
    expect(resultTabOf(part("run_query", { input: { sql: "SELECT id" }, output: { rows, rowCount: 2, truncated: true, success: true } }))).toEqual({
      title: "Run Query",
      sql: "SELECT id",
      rows,
      rowCount: 2,
      truncated: true,
    });
    expect(
      resultTabOf(
        part("get_schema", {
          output: {
            tableName: "t",
            columns: [
              { name: "id", type: "INTEGER", nullable: false, defaultValue: null, isPrimaryKey: true },
              { name: "n", type: "TEXT", nullable: true, defaultValue: "'x'", isPrimaryKey: false },
            ],
            success: true,
          },
        }),
      ),
    ).toEqual({
      title: "Schema: t",
      sql: null,
      rows: [
        { column: "id", type: "INTEGER", nullable: "NO", default: "-", primary: "PK" },
        { column: "n", type: "TEXT", nullable: "YES", default: "'x'", primary: "-" },
      ],
      rowCount: 2,
      truncated: false,
    });
    expect(resultTabOf(part("list_tables", { output: { tables: ["a", "b"], success: true } }))).toEqual({
      title: "Tables",
      sql: null,
      rows: [{ table_name: "a" }, { table_name: "b" }],
      rowCount: 2,
      truncated: false,
    });
    expect(resultTabOf(part("list_tables", { output: { tables: null, success: true } }))).toBeNull();
    expect(resultTabOf(part("run_query", { state: "input-streaming" }))).toBeNull();
  });

  it("copies TSV by the first row's keys, null and missing as nothing, exact numbers whole", () => {
    expect(rowsToTSV([{ a: 1, b: null }, { a: new LosslessNumber("12345678901234567890") }, { b: "x\u0009" }])).toBe("a\tb\n1\t\n12345678901234567890\t\n\tx\t");
    expect(rowsToTSV([])).toBe("");
  });

  it("sorts a preview with nulls last both ways", () => {
    const rows: Row[] = [{ n: 2 }, { n: null }, { n: 10 }, {}, { n: 1 }];
    expect(sortRows(rows, "n", "asc").map((r) => r.n)).toEqual([1, 2, 10, null, undefined]);
    expect(sortRows(rows, "n", "desc").map((r) => r.n)).toEqual([10, 2, 1, null, undefined]);
    expect(sortRows([{ s: "b" }, { s: "a10" }, { s: "a9" }], "s", "asc").map((r) => r.s)).toEqual(["a9", "a10", "b"]);
  });
});

describe("waiting label", () => {
  const msg = (parts: ChatMessageData["parts"]): ChatMessageData => ({ id: "a", role: "assistant", parts });
  const done = (name: string): ToolPart => ({ type: `tool-${name}`, toolCallId: name, state: "output-available", output: {} });
  it.each([
    ["no parts", msg([]), "Thinking…"],
    ["only empty text", msg([{ type: "text", text: "" }]), "Thinking…"],
    ["text arrived", msg([{ type: "text", text: "Hi" }]), null],
    ["a running tool", msg([{ type: "tool-run_query", toolCallId: "c", state: "input-streaming" }]), null],
    ["after run_query", msg([done("run_query")]), "Analyzing results…"],
    ["after run_mutation", msg([done("run_mutation")]), "Reviewing changes…"],
    ["after get_schema", msg([done("get_schema")]), "Reviewing schema…"],
    ["after list_tables", msg([done("list_tables")]), "Reviewing tables…"],
    ["after another tool", msg([done("other")]), "Thinking…"],
    ["after a failed tool", msg([{ type: "tool-run_query", toolCallId: "c", state: "error", errorText: "x" }]), null],
  ])("%s", (_name, m, label) => expect(waitingLabel(m)).toBe(label));
});

describe("Markdown rules", () => {
  it.each([
    ["https://example.com/a?b", "https://example.com/a?b"],
    ["http://x.test", "http://x.test"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["javascript:alert(1)", null],
    ["JAVASCRIPT:alert(1)", null],
    ["data:text/html,<b>", null],
    ["file:///etc/passwd", null],
    ["/relative", null],
    ["vbscript:x", null],
  ])("safeHref(%s)", (url, out) => expect(safeHref(url)).toBe(out));

  it("cuts at blank lines outside fences and HTML blocks, keeps lists, indented code and definitions whole, and loses nothing", () => {
    const cases: [string, number][] = [
      ["one\n\ntwo\n\nthree", 3],
      ["```sql\nSELECT 1;\n\nSELECT 2;\n```\n\nafter", 2],
      ["- a\n\n- b\n\n  more of b\n\nend", 2],
      ["see [x][1]\n\n[1]: https://example.com", 1],
      ["a[^1]\n\n[^1]: note", 1],
      ["1. a\n\n2. b\n\n   more of b\n\nend", 2],
      ["```\nx\n```sql\n\ny\n```\n\nz", 2],
      ["~~~\n```\n\n```\n~~~\n\nz", 2],
      ["<!-- a\n\nb -->\n\ntext", 2],
      ["<!-- one line -->\n\ntext", 2],
      ["<pre>\na\n\nb\n</pre>\n\ntext", 2],
      ["text\n\n    one\n\n    two\n\nafter", 3],
    ];
    for (const [text, count] of cases) {
      const blocks = markdownBlocks(text);
      expect(blocks, text).toHaveLength(count);
      expect(blocks.join("\n"), text).toBe(text);
    }
  });
});
