import type { ReactNode } from "react";
import { ToggleGroup, ToggleGroupItem } from "./toggle-group";
import { Tooltip } from "./tooltip";

export interface Segment<T extends string> {
  value: T;
  label: string;
  tooltip: string;
  icon: ReactNode;
}

// A small two- or three-way switch of labelled icons, each with a tooltip (Table / Chart, Bar / Line).
export function Segmented<T extends string>({
  label,
  value,
  onChange,
  segments,
  className,
}: {
  label: string;
  value: T;
  onChange: (value: T) => void;
  segments: readonly Segment<T>[];
  className?: string;
}) {
  return (
    <ToggleGroup type="single" value={value} onValueChange={(v) => v && onChange(v as T)} aria-label={label} className={className}>
      {segments.map((s) => (
        <Tooltip key={s.value} content={s.tooltip}>
          <ToggleGroupItem value={s.value} aria-label={s.label} className="h-6 px-2 text-xs">
            {s.icon}
            {s.label}
          </ToggleGroupItem>
        </Tooltip>
      ))}
    </ToggleGroup>
  );
}
