import type { SVGProps } from "react";

// A PostgreSQL glyph: the elephant's head, drawn as a line icon to sit with the other engine icons.
export function PostgresIcon(props: SVGProps<SVGSVGElement>) {
  return (
    <svg viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="1.75" strokeLinecap="round" strokeLinejoin="round" aria-hidden {...props}>
      <path d="M17.5 4.5c2.4 1 3.6 3.6 3 6.6-.4 2-1.3 3.3-2.4 3.9" />
      <path d="M12.2 3.2C8 2.6 4.5 4.4 3.6 8c-.9 3.6.8 7.4 3.3 8.6" />
      <path d="M12.2 3.2c2.1-.1 4 .4 5.3 1.3.9 2.8.6 6.8-.4 9.8-.6 1.9-.5 3.9 0 5.7" />
      <path d="M12.2 3.2c-1.9 1.2-2.9 3.9-2.6 7 .2 2 .1 4.4-.6 7.2-.3 1.3.6 2.4 1.9 2.3 1.5-.1 2.3-1.2 2.3-3.1v-4.4" />
      <path d="M13.2 12.2c1.3.3 2.7-.3 3.4-1.4" />
      <circle cx="14.6" cy="7.4" r=".6" fill="currentColor" stroke="none" />
    </svg>
  );
}
