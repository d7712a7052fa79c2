// The centred note of an empty sidebar list, with an optional hint under it.
export function EmptyNote({ title, hint }: { title: string; hint?: string }) {
  return (
    <div className="px-2 py-6 text-center">
      <p className="text-[13px] text-muted-foreground">{title}</p>
      {hint && <p className="mt-1 text-xs text-muted-foreground/80">{hint}</p>}
    </div>
  );
}
