import { cn } from "@/lib/utils";

// The application's mark: a database drum with a spark, on a rounded square. The light variant is drawn
// for dark backgrounds.
export function AppIcon({ variant = "dark", size = 28, className }: { variant?: "dark" | "light"; size?: number; className?: string }) {
  const tile = variant === "dark" ? "#18181b" : "#e4e4e7";
  const ink = variant === "dark" ? "#fafafa" : "#18181b";
  return (
    <svg width={size} height={size} viewBox="0 0 32 32" aria-hidden className={cn("shrink-0", className)}>
      <rect width="32" height="32" rx="8" fill={tile} />
      <g fill="none" stroke={ink} strokeWidth="2" strokeLinecap="round">
        <ellipse cx="14" cy="10.5" rx="6.5" ry="2.5" />
        <path d="M7.5 10.5v11c0 1.4 2.9 2.5 6.5 2.5s6.5-1.1 6.5-2.5v-11" />
        <path d="M7.5 16c0 1.4 2.9 2.5 6.5 2.5s6.5-1.1 6.5-2.5" />
      </g>
      <path d="M24.5 5.5l.9 2.1 2.1.9-2.1.9-.9 2.1-.9-2.1-2.1-.9 2.1-.9z" fill="#5b5bd6" />
    </svg>
  );
}
