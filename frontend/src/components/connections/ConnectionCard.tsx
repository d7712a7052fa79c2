import { ChevronRightIcon, LayersIcon, PencilIcon, Trash2Icon } from "lucide-react";
import { useId } from "react";
import { Tooltip } from "@/components/ui/tooltip";
import { getEnvLabel } from "@/lib/envLabels";
import type { Connection } from "@/lib/types";
import { cn } from "@/lib/utils";
import { connectionAddress, engineDisplayName, getAvatarColor, getInitials } from "./connectionRules";
import { EnvPill } from "./EnvPill";

// The browser's element timing records when the first card's text was painted (the page's start-up figure).
const ELEMENT_TIMING = { elementtiming: "connection-card" } as Record<string, string>;

interface ConnectionCardProps {
  connection: Connection;
  onConnect: (connection: Connection) => void;
  onEdit: (connection: Connection) => void;
  onDelete: (connection: Connection) => void;
}

// One saved connection. The card is one button that opens the connection; the edit and delete buttons sit
// above it (shown on hover and on keyboard focus) and never open it.
export function ConnectionCard({ connection, onConnect, onEdit, onDelete }: ConnectionCardProps) {
  const nameId = useId();
  const detailsId = useId();
  const color = getAvatarColor(connection.name);
  const envLabel = getEnvLabel(connection);
  const iconButton =
    "flex size-7 items-center justify-center rounded-md text-muted-foreground transition hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60 focus-visible:outline-none";

  return (
    <div className="group relative">
      <button
        type="button"
        onClick={() => onConnect(connection)}
        aria-labelledby={nameId}
        aria-describedby={detailsId}
        className={cn(
          "flex w-full items-center gap-3 rounded-lg border border-transparent px-3 py-2.5 text-left transition-colors",
          "hover:border-border hover:bg-card focus-visible:border-border focus-visible:bg-card focus-visible:ring-2 focus-visible:ring-ring/40 focus-visible:outline-none",
          "group-hover:border-border group-hover:bg-card",
        )}
      >
        <span
          className="flex size-8 shrink-0 items-center justify-center rounded-lg text-[11px] font-semibold tracking-wide"
          style={{ backgroundColor: color.bg, color: color.fg }}
          aria-hidden
        >
          {getInitials(connection.name)}
        </span>
        <span className="flex min-w-0 flex-1 flex-col gap-0.5">
          <span className="flex min-w-0 items-center gap-2">
            <span
              id={nameId}
              className="truncate text-[13.5px] font-semibold text-foreground"
              title={connection.name}
              {...ELEMENT_TIMING}
            >
              {connection.name}
            </span>
            {envLabel && <EnvPill label={envLabel} />}
          </span>
          <span id={detailsId} className="flex min-w-0 flex-col gap-0.5">
            <span className="flex min-w-0 items-center gap-1.5 text-xs text-muted-foreground">
              <EndOfText className="font-mono text-[11.5px]" text={connectionAddress(connection)} />
              <span aria-hidden>·</span>
              <span className="shrink-0">{engineDisplayName(connection.type)}</span>
            </span>
            {connection.database !== "" && (
              <span className="flex min-w-0 items-center gap-1.5 text-xs text-muted-foreground/80">
                <LayersIcon className="size-3 shrink-0" aria-hidden />
                <EndOfText text={connection.database} />
              </span>
            )}
          </span>
        </span>
        {/* Room for the edit and delete buttons, which lie over the card. */}
        <span className="w-[60px] shrink-0" aria-hidden />
        <ChevronRightIcon className="size-4 shrink-0 text-muted-foreground/60 transition group-hover:translate-x-0.5 group-hover:text-muted-foreground" aria-hidden />
      </button>
      <div className="absolute top-1/2 right-8 flex -translate-y-1/2 items-center gap-0.5 opacity-0 transition-opacity group-focus-within:opacity-100 group-hover:opacity-100">
        <Tooltip content="Edit">
          <button type="button" className={iconButton} aria-label={`Edit ${connection.name}`} onClick={() => onEdit(connection)}>
            <PencilIcon className="size-3.5" aria-hidden />
          </button>
        </Tooltip>
        <Tooltip content="Delete">
          <button
            type="button"
            className={cn(iconButton, "hover:text-destructive")}
            aria-label={`Delete ${connection.name}`}
            onClick={() => onDelete(connection)}
          >
            <Trash2Icon className="size-3.5" aria-hidden />
          </button>
        </Tooltip>
      </div>
    </div>
  );
}

// A one-line text that is cut with an ellipsis: file paths at their start, so the file's name stays in view;
// everything else at its end.
function EndOfText({ text, className }: { text: string; className?: string }) {
  if (!text.startsWith("/")) {
    return (
      <span className={cn("truncate", className)} title={text}>
        {text}
      </span>
    );
  }
  return (
    <span dir="rtl" className={cn("truncate text-left", className)} title={text}>
      <bdi dir="ltr">{text}</bdi>
    </span>
  );
}
