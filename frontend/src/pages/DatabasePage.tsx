import { ArrowLeftIcon, ConstructionIcon } from "lucide-react";
import { EngineIcon } from "@/components/connections/EngineIcon";
import { connectionAddress, engineDisplayName } from "@/components/connections/connectionRules";
import { Button } from "@/components/ui/button";
import type { Connection } from "@/lib/types";

// Stand-in for the database workspace, which the workspace issue builds here: it names the open connection
// and leads back to the connections screen.
export function DatabasePage({ connection, onBack }: { connection: Connection; onBack: () => void }) {
  return (
    <div className="flex h-full flex-col bg-background">
      <header className="drag-region flex h-10 shrink-0 items-center gap-2 border-b border-border px-2">
        <Button variant="ghost" size="sm" onClick={onBack} aria-label="Back to connections">
          <ArrowLeftIcon className="size-4" aria-hidden />
          Connections
        </Button>
        <div className="flex min-w-0 items-center gap-2 text-[13px]">
          <EngineIcon type={connection.type} className="size-4 shrink-0 text-muted-foreground" />
          <span className="truncate font-semibold">{connection.name}</span>
          <span className="truncate font-mono text-xs text-muted-foreground">{connectionAddress(connection)}</span>
        </div>
      </header>
      <main className="flex flex-1 items-center justify-center p-6">
        <div className="flex max-w-sm flex-col items-center text-center animate-fade-up">
          <div className="mb-3 flex size-10 items-center justify-center rounded-xl border border-border bg-card text-muted-foreground">
            <ConstructionIcon className="size-[18px]" aria-hidden />
          </div>
          <h1 className="text-sm font-semibold">{connection.name}</h1>
          <p className="mt-1 text-[13px] text-muted-foreground">
            {engineDisplayName(connection.type)} connection opened. The workspace (tables, chat and results) is not built yet.
          </p>
        </div>
      </main>
    </div>
  );
}
