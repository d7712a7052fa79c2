import { DatabaseIcon, HardDriveIcon } from "lucide-react";
import { PostgresIcon } from "@/components/icons/PostgresIcon";

// The icon of an engine: the PostgreSQL glyph, a database for MySQL, a drive for SQLite.
export function EngineIcon({ type, className }: { type: string; className?: string }) {
  if (type === "postgres") return <PostgresIcon className={className} />;
  if (type === "sqlite") return <HardDriveIcon className={className} aria-hidden />;
  return <DatabaseIcon className={className} aria-hidden />;
}
