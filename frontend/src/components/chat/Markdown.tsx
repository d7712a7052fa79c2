// The assistant's text as GitHub-flavoured Markdown. The model's output is untrusted: raw HTML stays text
// (react-markdown turns it into text without a raw-HTML plugin), links are live only for http, https and
// mailto and open in the system browser, and images are never loaded: they show as their link text. Loaded
// lazily (through MarkdownText) since the parser is large.
import { memo, useMemo, type ReactNode } from "react";
import ReactMarkdown, { type Components } from "react-markdown";
import remarkGfm from "remark-gfm";
import { Code } from "@/components/code/Code";
import { openExternalURL } from "@/lib/bridge";
import { markdownBlocks, safeHref } from "./chatPanelRules";
import { CopyButton } from "./CopyButton";

const REMARK_PLUGINS = [remarkGfm];

// Every URL goes through this: a link that is not safe loses its address (it is drawn as plain text), and
// images lose theirs so nothing is fetched.
function urlTransform(url: string, key: string): string {
  if (key === "src") return "";
  return safeHref(url) ?? "";
}

function CodeBlock({ code, language }: { code: string; language: string }) {
  return (
    <div className="group/code relative my-2 overflow-hidden rounded-md border border-border bg-muted/40">
      <pre className="overflow-x-auto p-3 font-mono text-xs leading-relaxed">
        <Code code={code} language={language} />
      </pre>
      <CopyButton text={code} label="Copy code" className="absolute top-1.5 right-1.5 bg-background/80 group-hover/code:opacity-100" />
    </div>
  );
}

const inlineCode = "rounded bg-muted px-1 py-0.5 font-mono text-[0.85em]";

const COMPONENTS: Components = {
  p: ({ children }) => <p className="my-2 leading-relaxed first:mt-0 last:mb-0">{children}</p>,
  ul: ({ children, className }) => <ul className={className?.includes("contains-task-list") ? "my-2 space-y-1 pl-1" : "my-2 list-disc space-y-1 pl-5"}>{children}</ul>,
  ol: ({ children, start }) => (
    <ol start={start} className="my-2 list-decimal space-y-1 pl-5">
      {children}
    </ol>
  ),
  li: ({ children }) => <li className="leading-relaxed">{children}</li>,
  h1: ({ children }) => <h3 className="mt-4 mb-2 text-base font-semibold first:mt-0">{children}</h3>,
  h2: ({ children }) => <h4 className="mt-3 mb-2 text-[15px] font-semibold first:mt-0">{children}</h4>,
  h3: ({ children }) => <h5 className="mt-3 mb-1.5 text-sm font-semibold first:mt-0">{children}</h5>,
  h4: ({ children }) => <h5 className="mt-3 mb-1.5 text-sm font-semibold first:mt-0">{children}</h5>,
  h5: ({ children }) => <h5 className="mt-3 mb-1.5 text-sm font-semibold first:mt-0">{children}</h5>,
  h6: ({ children }) => <h5 className="mt-3 mb-1.5 text-sm font-semibold first:mt-0">{children}</h5>,
  strong: ({ children }) => <strong className="font-medium">{children}</strong>,
  blockquote: ({ children }) => <blockquote className="my-2 border-l-2 border-border pl-3 text-muted-foreground">{children}</blockquote>,
  a: ({ href, children }) => {
    if (!href) return <span>{children}</span>;
    return (
      <a
        href={href}
        target="_blank"
        rel="noopener noreferrer"
        className="text-highlight underline underline-offset-2 hover:opacity-80"
        onClick={(e) => {
          e.preventDefault();
          openExternalURL(href);
        }}
      >
        {children}
      </a>
    );
  },
  // Never fetched: the image's text stands in its place.
  img: ({ alt }) => <span className="text-muted-foreground">{alt ? `[${alt}]` : "[image]"}</span>,
  table: ({ children }) => (
    <div className="my-2 overflow-x-auto rounded-md border border-border">
      <table className="w-max min-w-full border-collapse text-[13px]">{children}</table>
    </div>
  ),
  thead: ({ children }) => <thead className="bg-muted/60">{children}</thead>,
  th: ({ children, style }) => (
    <th style={style} className="border border-border px-2.5 py-1.5 text-left font-medium">
      {children}
    </th>
  ),
  td: ({ children, style }) => (
    <td style={style} className="border border-border px-2.5 py-1.5">
      {children}
    </td>
  ),
  pre: ({ children }) => <>{children}</>,
  code: ({ className, children, node }) => {
    const language = /language-([\w+#-]+)/.exec(className ?? "")?.[1];
    const code = String(children ?? "").replace(/\n$/, "");
    const block = node?.position && node.position.start.line !== node.position.end.line;
    if (language) return <CodeBlock code={code} language={language} />;
    if (block) return <code className={`my-2 block overflow-x-auto whitespace-pre ${inlineCode} p-2`}>{code}</code>;
    return <code className={inlineCode}>{children}</code>;
  },
  input: ({ checked }) => <input type="checkbox" checked={Boolean(checked)} readOnly disabled className="mr-1.5 align-middle" aria-label={checked ? "Done" : "Not done"} />,
};

// One block, drawn again only when its own text changes. (Also the whole text's rendering in the tests that
// hold the cut rendering against it.)
export const Block = memo(function Block({ text }: { text: string }) {
  return (
    <ReactMarkdown remarkPlugins={REMARK_PLUGINS} components={COMPONENTS} urlTransform={urlTransform}>
      {text}
    </ReactMarkdown>
  );
});

export default function Markdown({ text }: { text: string }): ReactNode {
  const blocks = useMemo(() => markdownBlocks(text), [text]);
  return (
    <div className="chat-markdown text-sm break-words">
      {blocks.map((b, i) => (
        <Block key={i} text={b} />
      ))}
    </div>
  );
}
