// A stored SQLite connection for component tests; `changes` replaces any of its fields.
import type { Connection } from "@/lib/types";

export function shopConnection(changes: Partial<Connection> = {}): Connection {
  return {
    id: 7,
    name: "Shop",
    type: "sqlite",
    host: "",
    port: 0,
    database: "/data/shop.db",
    username: "",
    passwordKey: "x",
    connectionString: "",
    metadata: "",
    createdAt: 0,
    updatedAt: 0,
    ...changes,
  };
}
