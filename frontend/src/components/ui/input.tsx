import { forwardRef, type InputHTMLAttributes } from "react";
import { cn } from "@/lib/utils";

export interface InputProps extends InputHTMLAttributes<HTMLInputElement> {
  invalid?: boolean;
}

// A text field. Form fields turn off the browser's completion, correction, capitalisation and spell checking
// and ask password managers to leave them alone; a paste stays inside the field.
export const Input = forwardRef<HTMLInputElement, InputProps>(function Input({ className, invalid, onPaste, ...props }, ref) {
  return (
    <input
      ref={ref}
      autoComplete="off"
      autoCorrect="off"
      autoCapitalize="off"
      spellCheck={false}
      data-1p-ignore=""
      data-lpignore="true"
      data-bwignore=""
      data-form-type="other"
      aria-invalid={invalid || undefined}
      onPaste={(e) => {
        e.stopPropagation();
        onPaste?.(e);
      }}
      className={cn(
        "h-9 w-full min-w-0 rounded-md border border-input bg-card px-3 text-sm text-foreground shadow-xs",
        "placeholder:text-muted-foreground/70 outline-none transition-[border-color,box-shadow] duration-150",
        "focus-visible:border-ring/50 focus-visible:ring-2 focus-visible:ring-ring/20",
        "disabled:cursor-not-allowed disabled:opacity-50 dark:bg-input/40",
        invalid && "border-destructive focus-visible:border-destructive focus-visible:ring-destructive/20",
        className,
      )}
      {...props}
    />
  );
});
