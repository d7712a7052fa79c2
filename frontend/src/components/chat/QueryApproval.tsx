// The card of one call that waits for the user: the statement as it will run, "Skip" and "Run".
import { CheckIcon, DatabaseIcon, ShieldAlertIcon, XIcon } from "lucide-react";
import { Code } from "@/components/code/Code";
import type { PendingApproval } from "@/hooks/chatRules";
import { cn } from "@/lib/utils";

export function QueryApproval({ approval, onDecide }: { approval: PendingApproval; onDecide: (callId: string, approved: boolean) => void }) {
  const write = approval.toolName === "run_mutation";
  const caption = write ? "Write operation" : "Read query";
  return (
    <section
      aria-label={`${caption} · approval required`}
      className={cn("ml-9 overflow-hidden rounded-lg border border-border border-l-[3px] bg-card", write ? "border-l-amber-500" : "border-l-highlight/50")}
    >
      <div className="flex items-center gap-2 px-3 py-2">
        {write ? <ShieldAlertIcon className="size-4 text-amber-600 dark:text-amber-400" aria-hidden /> : <DatabaseIcon className="size-4 text-highlight" aria-hidden />}
        <span className="text-[13px] font-medium">{caption}</span>
        <span className="text-[12px] text-muted-foreground">· approval required</span>
        <div className="ml-auto flex items-center gap-1.5">
          <button
            type="button"
            onClick={() => onDecide(approval.callId, false)}
            className="flex h-7 items-center gap-1 rounded-md border border-border px-2.5 text-[12.5px] font-medium text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50"
          >
            <XIcon className="size-3.5" aria-hidden />
            Skip
          </button>
          <button
            type="button"
            onClick={() => onDecide(approval.callId, true)}
            className={cn(
              "flex h-7 items-center gap-1 rounded-md px-2.5 text-[12.5px] font-medium text-white outline-none focus-visible:ring-2 focus-visible:ring-ring/50",
              write ? "bg-amber-600 hover:bg-amber-700" : "bg-highlight hover:opacity-90",
            )}
          >
            <CheckIcon className="size-3.5" aria-hidden />
            Run
          </button>
        </div>
      </div>
      <pre className="overflow-x-auto border-t border-border bg-muted/30 px-3 py-2 font-mono text-xs whitespace-pre">
        <Code code={approval.query} language="sql" />
      </pre>
    </section>
  );
}
