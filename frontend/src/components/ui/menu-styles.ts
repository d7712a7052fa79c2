// Shared classes of the drop-down and context menus.
export const menuContentClasses =
  "z-50 min-w-[10rem] overflow-hidden rounded-lg border border-border bg-popover p-1 text-popover-foreground shadow-lg shadow-black/10";
export const menuItemClasses =
  "relative flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-[13px] outline-none select-none data-[disabled]:pointer-events-none data-[disabled]:opacity-50 data-[highlighted]:bg-accent data-[highlighted]:text-accent-foreground data-[variant=destructive]:text-destructive [&_svg]:size-4 [&_svg]:shrink-0";
export const menuSeparatorClasses = "-mx-1 my-1 h-px bg-border";
export const menuLabelClasses = "px-2 py-1.5 text-xs font-medium text-muted-foreground";
