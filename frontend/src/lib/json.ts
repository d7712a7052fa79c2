// Lossless JSON: the one parser for every answer and event payload that comes from the backend, and the
// helpers with which screens show, compare and copy the exact numbers it produces.
//
// The value type of an exact number is lossless-json's LosslessNumber: `isExactNumber(v)` tells it apart,
// and `v.value` holds the number's text exactly as the backend wrote it ("9007199254740993",
// "3.14159265358979323846264"). A number that a JavaScript number holds without loss (every integer in the
// safe range, and every decimal whose shortest form is its own text) stays a plain number, so most screens
// never meet the exact type. Do not apply arithmetic or `<` to an exact number: its valueOf() throws when
// the value does not fit a double. Use `compareNumbers`, `numberText` and `approximateNumber` instead, and
// `stringifyJSON` (never JSON.stringify) for a value that may hold one.
import {
  isLosslessNumber,
  isSafeNumber,
  LosslessNumber,
  parse as losslessParse,
  stringify as losslessStringify,
} from "lossless-json";

export type ExactNumber = LosslessNumber;
export { LosslessNumber };

export function isExactNumber(value: unknown): value is ExactNumber {
  return isLosslessNumber(value);
}

function parseNumber(text: string): number | ExactNumber {
  return isSafeNumber(text) ? Number(text) : new LosslessNumber(text);
}

// A number token whose value could lose nothing in a double skips the slower lossless parser: every JSON
// number with 15 significant digits or fewer and an exponent of at most two digits converts exactly. The
// test errs on the side of the lossless parser (leading zeros of a fraction count as digits).
const MAY_LOSE_DIGITS = /(?:\d\.?){16}|[eE][+-]?\d{3}/;

// The tokens of JSON text that matter here: a whole string (escapes included), or a number. Strings are
// matched so that digits inside them (hashes, codes, long ids kept as text) never count as numbers.
const STRING_OR_NUMBER = /"[^"\\]*(?:\\[^][^"\\]*)*"|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?/g;

// Whether some number token of the text may lose digits in a double. A quick test of the whole text first:
// most answers hold no run of 16 digits anywhere and need no tokens at all.
function mayLoseDigits(text: string): boolean {
  if (!MAY_LOSE_DIGITS.test(text)) return false;
  STRING_OR_NUMBER.lastIndex = 0;
  for (let m = STRING_OR_NUMBER.exec(text); m; m = STRING_OR_NUMBER.exec(text)) {
    if (m[0].charCodeAt(0) !== 34 /* " */ && MAY_LOSE_DIGITS.test(m[0])) return true;
  }
  return false;
}

// Parses JSON text. Numbers that a double holds exactly become numbers; the others become exact numbers.
// Throws SyntaxError on invalid JSON, like JSON.parse. A repeated key keeps its last value, like JSON.parse.
export function parseJSON(text: string): unknown {
  if (!mayLoseDigits(text)) return JSON.parse(text);
  return losslessParse(text, null, {
    parseNumber,
    onDuplicateKey: ({ newValue }) => newValue,
  });
}

// Whether an exact number sits anywhere inside the value (objects are walked through their own keys, as
// JSON.stringify does).
function holdsExactNumber(value: unknown): boolean {
  if (value === null || typeof value !== "object") return false;
  if (isLosslessNumber(value)) return true;
  if (Array.isArray(value)) return value.some(holdsExactNumber);
  for (const key in value) {
    if (Object.hasOwn(value, key) && holdsExactNumber((value as Record<string, unknown>)[key])) return true;
  }
  return false;
}

// JSON text of a value that may hold exact numbers (they are written with all their digits). A value without
// one, which is nearly every value, takes the browser's own serialiser: the same text several times faster,
// which counts for a long conversation's history of query results sent with every question.
export function stringifyJSON(value: unknown, space?: number): string {
  if (!holdsExactNumber(value)) return JSON.stringify(value, undefined, space) ?? "null";
  return losslessStringify(value, undefined, space) ?? "null";
}

export function isNumeric(value: unknown): value is number | ExactNumber {
  return typeof value === "number" || isExactNumber(value);
}

// The text of a number for display and copying: an exact number's digits as sent, a plain number in
// JavaScript's shortest form.
export function numberText(value: number | ExactNumber): string {
  return isExactNumber(value) ? value.value : String(value);
}

// The nearest double, for what only needs an approximation (chart scales, bar lengths).
export function approximateNumber(value: number | ExactNumber): number {
  return isExactNumber(value) ? Number.parseFloat(value.value) : value;
}

interface Decimal {
  negative: boolean;
  digits: bigint; // the significant digits as one integer
  exponent: number; // value = digits × 10^exponent
}

function toDecimal(text: string): Decimal | null {
  const m = /^(-?)(\d+)(?:\.(\d+))?(?:[eE]([+-]?\d+))?$/.exec(text);
  if (!m) return null;
  const fraction = m[3] ?? "";
  return {
    negative: m[1] === "-",
    digits: BigInt(m[2]! + fraction),
    exponent: Number.parseInt(m[4] ?? "0", 10) - fraction.length,
  };
}

// Orders two numbers exactly (negative, zero or positive, like a sort comparator), also when one or both
// are exact numbers beyond a double's precision. NaN sorts before every number.
export function compareNumbers(a: number | ExactNumber, b: number | ExactNumber): number {
  if (typeof a === "number" && typeof b === "number") {
    if (Number.isNaN(a) || Number.isNaN(b)) return Number.isNaN(a) ? (Number.isNaN(b) ? 0 : -1) : 1;
    return a < b ? -1 : a > b ? 1 : 0;
  }
  const textA = typeof a === "number" ? exactTextOfDouble(a) : a.value;
  const textB = typeof b === "number" ? exactTextOfDouble(b) : b.value;
  const da = toDecimal(textA);
  const db = toDecimal(textB);
  if (!da || !db) {
    const x = approximateNumber(a);
    const y = approximateNumber(b);
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const scale = Math.min(da.exponent, db.exponent);
  const va = (da.negative ? -da.digits : da.digits) * 10n ** BigInt(da.exponent - scale);
  const vb = (db.negative ? -db.digits : db.digits) * 10n ** BigInt(db.exponent - scale);
  return va < vb ? -1 : va > vb ? 1 : 0;
}

// The decimal text of a finite double that `toDecimal` reads (String(1e21) is "1e+21").
function exactTextOfDouble(value: number): string {
  if (!Number.isFinite(value)) return value > 0 ? "1e400" : value < 0 ? "-1e400" : "0";
  return String(value).replace("e+", "e");
}

// Whether two numbers are equal in value (1.50 and 1.5 are; 9007199254740993 and 9007199254740992 are not).
export function numbersEqual(a: number | ExactNumber, b: number | ExactNumber): boolean {
  return compareNumbers(a, b) === 0;
}
