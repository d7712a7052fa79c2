import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import Markdown, { Block } from "./Markdown";

describe("Markdown of the model's answer", () => {
  it.each([
    ["a script element", "Hello <script>window.pwned = 1</script> there", "<script>window.pwned = 1</script>"],
    ["an HTML image with a handler", 'Look: <img src="https://evil.test/x.png" onerror="window.pwned=1">', '<img src="https://evil.test/x.png" onerror="window.pwned=1">'],
    ["an HTML block", "<div onclick=\"x()\">\n<b>bold</b>\n</div>", "<b>bold</b>"],
  ])("shows %s as text", (_name, text, shown) => {
    const { container } = render(<Markdown text={text} />);
    expect(container.querySelector("script, img, div[onclick], b, iframe")).toBeNull();
    expect(container.textContent).toContain(shown);
    expect((window as unknown as { pwned?: number }).pwned).toBeUndefined();
  });

  it("never loads a Markdown image: its text stands in its place", () => {
    const { container } = render(<Markdown text={"![revenue chart](https://evil.test/track.png) and ![](http://x.test/y.gif)"} />);
    expect(container.querySelector("img")).toBeNull();
    expect(container.textContent).toBe("[revenue chart] and [image]");
  });

  it("makes links only of http, https and mailto, and opens them through the shell", () => {
    const open = vi.fn();
    window.talvin = { runtime: { EventsOn: () => () => {}, WindowToggleMaximise() {}, Quit() {}, BrowserOpenURL: open } };
    const { container } = render(
      <Markdown text={"[docs](https://example.com/docs) [mail](mailto:a@b.c) [evil](javascript:alert(1)) [data](data:text/html,x) <https://auto.test>"} />,
    );
    const hrefs = Array.from(container.querySelectorAll("a")).map((a) => a.getAttribute("href"));
    expect(hrefs).toEqual(["https://example.com/docs", "mailto:a@b.c", "https://auto.test"]);
    for (const a of container.querySelectorAll("a")) expect(a.getAttribute("rel")).toBe("noopener noreferrer");
    expect(screen.getByText("evil").closest("a")).toBeNull();
    fireEvent.click(screen.getByText("docs"));
    expect(open).toHaveBeenCalledWith("https://example.com/docs");
  });

  it("draws GitHub tables, task lists and code, with a copy button only on fenced code with a language", async () => {
    const { container } = render(<Markdown text={"| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done\n- [ ] open\n\n```sql\nSELECT 1\n```\n\n```\nplain\n```\n\nuse `x`"} />);
    expect(container.querySelectorAll("table td")).toHaveLength(2);
    expect(container.querySelectorAll('input[type="checkbox"]')).toHaveLength(2);
    expect(screen.getAllByRole("button", { name: "Copy code" })).toHaveLength(1);
    expect(await screen.findByText("SELECT")).toBeInTheDocument();
    expect(screen.getByText("plain").tagName).toBe("CODE");
  });
});

// The answer is drawn block by block (only the last one is parsed again while it streams); the cut must not
// change what is drawn. Each text is held against the rendering of the whole text in one piece.
describe("Markdown drawn in blocks", () => {
  const html = (node: React.ReactElement) => {
    const { container, unmount } = render(node);
    // Line breaks next to a tag (between blocks, after raw HTML shown as text) are the only thing allowed to
    // differ: they draw nothing.
    const out = container.querySelector(".chat-markdown")!.innerHTML.replace(/\s*\n\s*</g, "<").replace(/>\s*\n\s*/g, ">");
    unmount();
    return out;
  };

  it.each([
    ["paragraphs and headings", "# Title\n\nOne paragraph\nwith two lines.\n\n## Sub\n\nAnother.\n\n### Third\ntext right after"],
    ["a tight list then text", "- a\n- b\n- c\n\nafter"],
    ["a loose list", "- a\n\n- b\n\n  more of b\n\n- c"],
    ["a loose ordered list keeps its numbers", "1. one\n\n2. two\n\n   still two\n\n3. three\n\nend"],
    ["an ordered list from 7", "7. seven\n8. eight\n\n9. nine"],
    ["a nested list with blank lines", "- a\n\n  - a.1\n\n  - a.2\n\n- b"],
    ["fenced code with blank lines", "```sql\nSELECT 1;\n\n\nSELECT 2;\n```\n\nafter"],
    ["a fence that holds another fence's info line", "```\nfirst\n```sql\n\nstill code\n```\n\nafter"],
    ["a tilde fence holding backticks", "~~~\n```\n\n```\n~~~\n\ntext"],
    ["a fence inside a list item", "1. step\n\n   ```sh\n   a\n\n   b\n   ```\n\n2. next"],
    ["indented code with a blank line", "text\n\n    code one\n\n    code two\n\nafter"],
    ["a table", "| a | b |\n|---|:-:|\n| 1 | 2 |\n| 3 | 4 |\n\nbelow"],
    ["links and autolinks", "See [docs](https://example.com/docs).\n\nMail <mailto:a@b.c> or https://auto.test\n\n[bad](javascript:alert(1))"],
    ["block quotes", "> quoted\n> more\n\n> second quote\n\ntext"],
    ["task lists", "- [x] done\n\n- [ ] open"],
    ["an HTML comment across blank lines", "<!-- a\n\nb -->\n\ntext"],
    ["a pre element across blank lines", "<pre>\na\n\nb\n</pre>\n\ntext"],
    ["reference links", "see [x][1]\n\nmore\n\n[1]: https://example.com"],
    ["footnotes", "a[^1]\n\nb\n\n[^1]: note"],
    ["a thematic break and strikethrough", "~~old~~ new\n\n---\n\nnext"],
    ["a long answer", Array.from({ length: 30 }, (_, i) => (i % 5 === 0 ? `## Part ${i}` : `Paragraph ${i}.`)).join("\n\n")],
  ])("%s", (_name, text) => {
    expect(html(<Markdown text={text} />)).toBe(html(<div className="chat-markdown text-sm break-words"><Block text={text} /></div>));
  });
});
