import type { Row } from "./types";

// The columns of a query result, in the order they are shown. Rows cross the bridge as objects whose keys come
// sorted, so the backend also sends `columns`, the statement's own order; results stored by older versions lack
// it, and then the columns are the union of the rows' keys in the order first met. A name the statement
// returned twice is shown once, since a row object holds it once.
export function resultColumns(rows: readonly Row[] | null | undefined, columns?: readonly string[] | null): string[] {
  const seen = new Set<string>();
  const out: string[] = [];
  const add = (name: string) => {
    if (seen.has(name)) return;
    seen.add(name);
    out.push(name);
  };
  if (Array.isArray(columns)) {
    for (const name of columns) if (typeof name === "string") add(name);
    // A key no column names (a malformed or older answer) is still shown rather than lost.
    for (const row of rows ?? []) for (const key of Object.keys(row)) add(key);
    return out;
  }
  for (const row of rows ?? []) for (const key of Object.keys(row)) add(key);
  return out;
}
