// The sidebar's pure rules: the shared search and the column type icons.

export type SidebarTab = "history" | "schema" | "saved";

export const SEARCH_PLACEHOLDERS: Record<SidebarTab, string> = {
  history: "Search sessions…",
  schema: "Find table…",
  saved: "Search queries…",
};

// Whether any of the texts contains the search, ignoring case; an empty or blank search matches everything.
export function matchesSearch(search: string, ...texts: string[]): boolean {
  if (search.trim() === "") return true;
  const needle = search.toLowerCase();
  return texts.some((t) => t.toLowerCase().includes(needle));
}

export type ColumnIconKind = "number" | "text" | "boolean" | "datetime";

// The icon of a column line, by its declared type; the first rule that applies wins.
export function columnIconKind(declared: string): ColumnIconKind {
  const t = declared.toLowerCase();
  if (t.includes("uuid") || t.includes("int")) return "number";
  if (t.includes("varchar") || t.includes("text") || t.includes("char")) return "text";
  if (t.includes("bool")) return "boolean";
  if (t.includes("timestamp") || t.includes("date") || t.includes("time")) return "datetime";
  if (t.includes("numeric") || t.includes("float") || t.includes("double") || t.includes("decimal")) return "number";
  return "text";
}

// The row a key moves the focus to in a list of `count` rows, from row `index`; null for other keys.
export function listKeyTarget(key: string, index: number, count: number): number | null {
  if (count === 0) return null;
  switch (key) {
    case "ArrowDown":
      return Math.min(index + 1, count - 1);
    case "ArrowUp":
      return Math.max(index - 1, 0);
    case "Home":
      return 0;
    case "End":
      return count - 1;
    default:
      return null;
  }
}
