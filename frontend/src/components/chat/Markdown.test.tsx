import { fireEvent, render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import Markdown from "./Markdown";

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
