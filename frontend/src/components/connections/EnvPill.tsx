import { ENV_CONFIGS, type EnvLabel } from "@/lib/envLabels";
import { cn } from "@/lib/utils";

// A connection's environment label as a small pill in the label's colours.
export function EnvPill({ label, className }: { label: EnvLabel; className?: string }) {
  const config = ENV_CONFIGS[label];
  return (
    <span
      className={cn("inline-flex shrink-0 items-center gap-1 rounded-full px-1.5 py-px text-[10px] font-semibold leading-4 tracking-wide", className)}
      style={{ color: config.color, backgroundColor: config.bg }}
    >
      <span className="size-1.5 rounded-full" style={{ backgroundColor: config.color }} aria-hidden />
      {config.label}
    </span>
  );
}
