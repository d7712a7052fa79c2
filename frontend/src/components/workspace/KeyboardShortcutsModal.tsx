import { CommandIcon, XIcon } from "lucide-react";
import * as DialogPrimitive from "@radix-ui/react-dialog";
import { overlayClasses } from "@/components/ui/dialog";
import { shortcutHelpRows } from "@/hooks/shortcutRules";
import { cn } from "@/lib/utils";

// The shortcut help: one row per shortcut with the keys that work in this shell. The card keeps its light
// colours in both themes.
export function KeyboardShortcutsModal({
  open,
  onOpenChange,
  mac,
  browser,
}: {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  mac: boolean;
  browser: boolean;
}) {
  return (
    <DialogPrimitive.Root open={open} onOpenChange={onOpenChange}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className={cn(overlayClasses, "backdrop-blur-sm")} />
        <DialogPrimitive.Content
          aria-describedby={undefined}
          className="fixed top-1/2 left-1/2 z-50 w-[400px] max-w-[90vw] -translate-x-1/2 -translate-y-1/2 rounded-xl border border-zinc-200 bg-white p-5 text-zinc-900 shadow-2xl outline-none data-[state=open]:animate-dialog-in"
        >
          <div className="mb-4 flex items-center gap-2">
            <CommandIcon className="size-4 text-zinc-500" aria-hidden />
            <DialogPrimitive.Title className="text-sm font-semibold">Keyboard Shortcuts</DialogPrimitive.Title>
            <DialogPrimitive.Close aria-label="Close" className="ml-auto rounded-md p-1 text-zinc-500 hover:bg-zinc-100 hover:text-zinc-900 focus-visible:ring-2 focus-visible:ring-zinc-400 focus-visible:outline-none">
              <XIcon className="size-4" aria-hidden />
            </DialogPrimitive.Close>
          </div>
          <ul className="flex flex-col gap-2" aria-label="Shortcuts">
            {shortcutHelpRows(mac, browser).map((row) => (
              <li key={row.description} className="flex items-center justify-between text-[13px]">
                <span className="text-zinc-600">{row.description}</span>
                <span className="flex gap-1" aria-label={row.caps.join(" + ")}>
                  {row.caps.map((cap) => (
                    <kbd key={cap} className="min-w-6 rounded border border-zinc-200 bg-zinc-50 px-1.5 py-0.5 text-center font-mono text-[11px] text-zinc-700 shadow-[0_1px_0_rgb(0_0_0/0.06)]">
                      {cap}
                    </kbd>
                  ))}
                </span>
              </li>
            ))}
          </ul>
          <p className="mt-4 border-t border-zinc-100 pt-3 text-center text-xs text-zinc-500">Press Esc or click outside to close</p>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
