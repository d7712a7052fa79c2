// Whether a saved statement only reads: after leading comments every statement in it begins with SELECT,
// WITH, VALUES, TABLE, SHOW, PRAGMA, EXPLAIN or DESCRIBE. Anything else asks before it runs. Splitting at
// every ";" can also split inside a quoted text; that only ever errs towards asking.
const READ_WORDS = new Set(["SELECT", "WITH", "VALUES", "TABLE", "SHOW", "PRAGMA", "EXPLAIN", "DESCRIBE"]);

function withoutLeadingComments(sql: string): string {
  let rest = sql;
  for (;;) {
    rest = rest.trimStart();
    if (rest.startsWith("--")) {
      const end = rest.indexOf("\n");
      rest = end < 0 ? "" : rest.slice(end + 1);
    } else if (rest.startsWith("/*")) {
      const end = rest.indexOf("*/", 2);
      if (end < 0) return "";
      rest = rest.slice(end + 2);
    } else {
      return rest;
    }
  }
}

export function isReadStatement(sql: string): boolean {
  const statements = sql
    .split(";")
    .map(withoutLeadingComments)
    .filter((s) => s !== "");
  if (statements.length === 0) return false;
  return statements.every((s) => READ_WORDS.has((/^[A-Za-z]+/.exec(s)?.[0] ?? "").toUpperCase()));
}
