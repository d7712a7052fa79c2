import { lazy, Suspense } from "react";

const Markdown = lazy(() => import("./Markdown"));

// The assistant's Markdown, with its parser loaded on first use; until then the text shows as it is.
export function MarkdownText({ text }: { text: string }) {
  return (
    <Suspense fallback={<div className="text-sm whitespace-pre-wrap break-words">{text}</div>}>
      <Markdown text={text} />
    </Suspense>
  );
}
