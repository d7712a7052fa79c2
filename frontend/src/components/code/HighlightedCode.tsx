import { toJsxRuntime } from "hast-util-to-jsx-runtime";
import { common, createLowlight } from "lowlight";
import { Fragment, jsx, jsxs } from "react/jsx-runtime";

// The highlighter and its grammars are the heavy part: this module is only loaded through `Code`.
const lowlight = createLowlight(common);

// The code as React elements: spans with highlight.js classes (coloured in index.css for both themes). Only text
// nodes and spans come out of the highlighter, so the code can never become markup. An unknown language, or none,
// is plain text.
export function highlightElements(code: string, language: string | undefined) {
  const lang = language?.toLowerCase();
  if (!lang || !lowlight.registered(lang)) return code;
  return toJsxRuntime(lowlight.highlight(lang, code), { Fragment, jsx, jsxs });
}

export default function HighlightedCode({ code, language }: { code: string; language?: string }) {
  return <>{highlightElements(code, language)}</>;
}
