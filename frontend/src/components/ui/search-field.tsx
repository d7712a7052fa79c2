import { SearchIcon, XIcon } from "lucide-react";
import { cn } from "@/lib/utils";

// A compact search field with a magnifier; with `clearable`, a clear button while it holds text. The
// placeholder is also its accessible name.
export function SearchField({
  value,
  onChange,
  placeholder,
  clearable = false,
  className,
}: {
  value: string;
  onChange: (value: string) => void;
  placeholder: string;
  clearable?: boolean;
  className?: string;
}) {
  return (
    <div className={cn("relative", className)}>
      <SearchIcon className="pointer-events-none absolute left-2.5 top-1/2 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
      <input
        type="search"
        value={value}
        onChange={(e) => onChange(e.target.value)}
        placeholder={placeholder}
        aria-label={placeholder}
        autoComplete="off"
        spellCheck={false}
        className={cn(
          "h-8 w-full rounded-md border border-input bg-background pl-8 text-[13px] outline-none [&::-webkit-search-cancel-button]:appearance-none",
          "placeholder:text-muted-foreground/70 focus-visible:border-ring/50 focus-visible:ring-2 focus-visible:ring-ring/20",
          clearable ? "pr-7" : "pr-2",
        )}
      />
      {clearable && value !== "" && (
        <button
          type="button"
          aria-label="Clear filter"
          onClick={() => onChange("")}
          className="absolute right-1.5 top-1/2 flex size-5 -translate-y-1/2 items-center justify-center rounded text-muted-foreground hover:bg-accent hover:text-foreground"
        >
          <XIcon className="size-3" aria-hidden />
        </button>
      )}
    </div>
  );
}
