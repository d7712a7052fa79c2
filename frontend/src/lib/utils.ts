import { clsx, type ClassValue } from "clsx";
import { twMerge } from "tailwind-merge";
import { isExactNumber } from "./json";

// Class names, later ones winning over earlier Tailwind classes of the same property.
export function cn(...inputs: ClassValue[]): string {
  return twMerge(clsx(inputs));
}

export type ColType = "number" | "boolean" | "datetime" | "uuid" | "text";

const DATETIME_START = /^\d{4}-\d{2}-\d{2}/;
const UUID_START = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-/;

// The kind of one column, from its values. A value missing from a row (undefined) counts as the text
// "undefined"; exact numbers count as numbers.
export function inferType(values: readonly unknown[]): ColType {
  const present = values.filter((v) => v !== null);
  if (present.length === 0) return "text";
  if (present.every((v) => typeof v === "boolean")) return "boolean";
  if (present.every((v) => typeof v === "number" || isExactNumber(v))) return "number";
  const texts = present.map((v) => (isExactNumber(v) ? v.value : String(v)));
  if (texts.every((t) => DATETIME_START.test(t))) return "datetime";
  if (texts.every((t) => UUID_START.test(t))) return "uuid";
  return "text";
}
