import { lazy, Suspense } from "react";

const HighlightedCode = lazy(() => import("./HighlightedCode"));

// Code highlighted for its language (SQL in approval cards, result headers and the chat's fenced blocks), in the
// light or dark code colours of the theme. The highlighter loads on first use; until then the same text shows
// unhighlighted in the same place, so nothing moves when the colours arrive.
export function Code({ code, language }: { code: string; language?: string }) {
  return (
    <code className="hljs">
      <Suspense fallback={code}>
        <HighlightedCode code={code} language={language} />
      </Suspense>
    </code>
  );
}
