import { parse as losslessParse } from "lossless-json";
import { describe, expect, it, vi } from "vitest";
import {
  approximateNumber,
  compareNumbers,
  isExactNumber,
  LosslessNumber,
  numberText,
  numbersEqual,
  parseJSON,
  stringifyJSON,
} from "./json";

// The real lossless parser, watched, to tell which path a text took.
vi.mock("lossless-json", async (importOriginal) => {
  const real = await importOriginal<typeof import("lossless-json")>();
  return { ...real, parse: vi.fn(real.parse) };
});

describe("parseJSON", () => {
  it.each([
    // [text, what a screen reads back as text, whether it stays a plain number]
    ["9007199254740993", "9007199254740993", false],
    ["-9223372036854775808", "-9223372036854775808", false],
    ["18446744073709551615", "18446744073709551615", false],
    ["9007199254740991", "9007199254740991", true],
    ["3.14159265358979323846264338327950288", "3.14159265358979323846264338327950288", false],
    ["123456789012345.678", "123456789012345.678", false],
    ["0.1", "0.1", true],
    ["0.30000000000000004", "0.30000000000000004", true],
    ["1e400", "1e400", false],
    ["-2.5e-7", "-2.5e-7", true],
    ["42", "42", true],
  ])("%s keeps every digit", (text, shown, plain) => {
    const value = parseJSON(text) as number | LosslessNumber;
    expect(numberText(value)).toBe(shown);
    expect(typeof value === "number").toBe(plain);
  });

  it("keeps exact numbers inside rows and leaves the rest as JSON.parse would", () => {
    const text =
      '{"rows":[{"id":9007199254740993,"price":"19.90","n":7,"ok":true,"none":null,"big":12345678901234567890123}],"rowCount":1}';
    const value = parseJSON(text) as { rows: Record<string, unknown>[]; rowCount: number };
    const row = value.rows[0]!;
    expect(isExactNumber(row.id)).toBe(true);
    expect((row.id as LosslessNumber).value).toBe("9007199254740993");
    expect((row.big as LosslessNumber).value).toBe("12345678901234567890123");
    expect(row).toMatchObject({ price: "19.90", n: 7, ok: true, none: null });
    expect(value.rowCount).toBe(1);
  });

  it("gives the same value as JSON.parse for texts without long numbers, on both paths", () => {
    // The second text carries a long run of digits inside a string, which sends it to the lossless parser.
    for (const text of ['{"a":[1,2.5,-3,"x",null,false,{"b":{}}]}', '{"s":"12345678901234567890","n":[1,2.5]}']) {
      expect(parseJSON(text)).toEqual(JSON.parse(text));
    }
  });

  it.each([
    // [text, whether the lossless parser is needed, the key whose number must stay exact]
    ['{"md5":"c4ca4238a0b923820dcc509a6f75849b","s":"12345678901234567890","n":[1,2.5]}', false, null],
    ['{"s":"1e400 and 0.12345678901234567","e":"\\u0031234567890123456789"}', false, null],
    ['{"s":"say \\"12345678901234567890\\"","n":7}', false, null],
    ['{"s":"ends in a backslash \\\\","n":9007199254740993}', true, "n"],
    ['{"s":"12345678901234567890","n":12345678901234567890}', true, "n"],
    ['["1234567890123456789",1e400]', true, 1],
  ] as const)("decides by number tokens, not digits in strings: %s", (text, lossless, exactKey) => {
    vi.mocked(losslessParse).mockClear();
    const value = parseJSON(text) as Record<string | number, unknown>;
    expect(vi.mocked(losslessParse).mock.calls.length).toBe(lossless ? 1 : 0);
    if (exactKey === null) expect(value).toEqual(JSON.parse(text));
    else {
      expect(isExactNumber(value[exactKey])).toBe(true);
      expect(stringifyJSON(value)).toBe(text);
    }
  });

  it.each(['{"a":1,"a":2}', '{"a":1,"a":2,"x":"1234567890123456789"}'])("keeps the last of repeated keys: %s", (text) => {
    expect((parseJSON(text) as { a: number }).a).toBe(2);
  });

  it("stores a __proto__ key as data, on both paths", () => {
    for (const text of ['{"__proto__":{"polluted":1}}', '{"__proto__":{"polluted":1},"n":12345678901234567890}']) {
      const value = parseJSON(text) as Record<string, unknown>;
      expect(Object.getPrototypeOf(value)).toBe(Object.prototype);
      expect(({} as Record<string, unknown>).polluted).toBeUndefined();
      expect(Object.keys(value)).toContain("__proto__");
    }
  });

  it.each(["", "{", "[1,]", "{'a':1}", "NaN", '{"n":1234567890123456789,}'])("rejects invalid JSON %j", (text) => {
    expect(() => parseJSON(text)).toThrow(SyntaxError);
  });

  it("writes exact numbers back with all their digits", () => {
    const value = parseJSON('{"id":9007199254740993,"x":[0.1,12345678901234567890.5]}');
    expect(stringifyJSON(value)).toBe('{"id":9007199254740993,"x":[0.1,12345678901234567890.5]}');
  });

  it.each([
    // An exact number deep inside rows, next to plain values: every digit kept.
    '{"rows":[{"a":1,"b":"x"},{"a":2,"b":{"c":[null,true,9007199254740993]}}],"rowCount":2}',
    '[[[[-0.12345678901234567890]]]]',
    // Plain values only: the same text as the browser's serialiser writes.
    '{"rows":[{"id":1,"name":"Ada","total":13.5,"at":"2024-03-01T10:00:00Z","x":null}],"truncated":false}',
    '[]',
    '"12345678901234567890"',
  ])("writes %s back unchanged", (text) => {
    expect(stringifyJSON(parseJSON(text))).toBe(text);
  });

  it("writes plain values as JSON.stringify does", () => {
    const value = { a: Number.NaN, b: Number.POSITIVE_INFINITY, c: undefined, d: [undefined, 1e21], e: new Date(0), f: "\u2028\"" };
    expect(stringifyJSON(value)).toBe(JSON.stringify(value));
    expect(stringifyJSON(value, 2)).toBe(JSON.stringify(value, undefined, 2));
  });
});

describe("exact number helpers", () => {
  const n = (text: string) => parseJSON(text) as number | LosslessNumber;

  it.each([
    ["9007199254740993", "9007199254740992", 1],
    ["9007199254740992", "9007199254740993", -1],
    ["-9007199254740993", "-9007199254740992", -1],
    ["12345678901234567890.5", "12345678901234567890.49999", 1],
    ["1.50", "1.5", 0],
    ["0.1", "0.10000000000000000000001", -1],
    ["1e400", "9007199254740993", 1],
    ["-1e400", "-5", -1],
    ["100000000000000000000000", "1e23", 0],
    ["3", "2", 1],
  ])("compareNumbers(%s, %s) = %i", (a, b, sign) => {
    expect(Math.sign(compareNumbers(n(a), n(b)))).toBe(sign);
    expect(Math.sign(compareNumbers(n(b), n(a))) || 0).toBe(-sign || 0);
    expect(numbersEqual(n(a), n(b))).toBe(sign === 0);
  });

  it("sorts a column of mixed plain and exact numbers exactly", () => {
    const values = ["9007199254740993", "2", "9007199254740992", "-1e400", "0.5", "9007199254740994"].map(n);
    expect(values.sort(compareNumbers).map(numberText)).toEqual([
      "-1e400",
      "0.5",
      "2",
      "9007199254740992",
      "9007199254740993",
      "9007199254740994",
    ]);
  });

  it("approximates for scales and copies the exact digits", () => {
    const big = n("12345678901234567890");
    expect(approximateNumber(big)).toBeCloseTo(1.2345678901234567e19, -5);
    expect(numberText(big)).toBe("12345678901234567890");
    expect(numberText(1e21)).toBe("1e+21");
  });
});
