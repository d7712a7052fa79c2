// The connections screen's rules: engine names, avatar colours and initials, search, the address line.
import type { Connection } from "@/lib/types";

export const ENGINE_NAMES: Record<string, string> = {
  postgres: "PostgreSQL",
  mysql: "MySQL",
  mongodb: "MongoDB",
  sqlite: "SQLite",
  mssql: "SQL Server",
  clickhouse: "ClickHouse",
};

export function engineDisplayName(type: string): string {
  return ENGINE_NAMES[type] ?? type;
}

export const AVATAR_COLORS: readonly { bg: string; fg: string }[] = [
  { bg: "#e8edf5", fg: "#4a6080" },
  { bg: "#f0eaf3", fg: "#7a5e8a" },
  { bg: "#e6f0eb", fg: "#4a7060" },
  { bg: "#f2eddf", fg: "#7a6340" },
  { bg: "#eceaf5", fg: "#6358a0" },
  { bg: "#f0e8e8", fg: "#8a4a4a" },
  { bg: "#e4eef2", fg: "#3d6878" },
  { bg: "#ede8f2", fg: "#6a4e88" },
  { bg: "#f2ece6", fg: "#7a5238" },
  { bg: "#e6f0e9", fg: "#3d6e50" },
];

// A stable colour per name: h = h × 31 + code unit, modulo 2^32, over the UTF-16 code units; pair h mod 10.
export function avatarColorIndex(name: string): number {
  let hash = 0;
  for (let i = 0; i < name.length; i++) hash = (Math.imul(hash, 31) + name.charCodeAt(i)) >>> 0;
  return hash % AVATAR_COLORS.length;
}

export function getAvatarColor(name: string): { bg: string; fg: string } {
  return AVATAR_COLORS[avatarColorIndex(name)]!;
}

// Two letters for an avatar: the first two of a one-word name, else the first of each of the first two
// words (words split at white space, "_" and "-"). A name of separators only gives its first two characters.
export function getInitials(name: string): string {
  const pieces = name
    .trim()
    .split(/[\s_-]+/)
    .filter((p) => p !== "");
  if (pieces.length === 0) return Array.from(name.trim() || name).slice(0, 2).join("").toUpperCase();
  if (pieces.length === 1) return Array.from(pieces[0]!).slice(0, 2).join("").toUpperCase();
  return (Array.from(pieces[0]!)[0]! + Array.from(pieces[1]!)[0]!).toUpperCase();
}

// The connections that match a search text: all when the text is blank; otherwise those whose name, host or
// database contains the lower-cased text (spaces kept as typed).
export function filterConnections<T extends Pick<Connection, "name" | "host" | "database">>(
  connections: readonly T[],
  search: string,
): T[] {
  if (search.trim() === "") return [...connections];
  const needle = search.toLowerCase();
  return connections.filter(
    (c) =>
      (c.name ?? "").toLowerCase().includes(needle) ||
      (c.host ?? "").toLowerCase().includes(needle) ||
      (c.database ?? "").toLowerCase().includes(needle),
  );
}

// The card's address: host[:port] when there is a host, else the database, else "—".
export function connectionAddress(c: Pick<Connection, "host" | "port" | "database">): string {
  if (c.host) return c.port ? `${c.host}:${c.port}` : c.host;
  if (c.database) return c.database;
  return "—";
}

export function savedConnectionsText(count: number): string {
  return `${count} saved connection${count === 1 ? "" : "s"}`;
}
