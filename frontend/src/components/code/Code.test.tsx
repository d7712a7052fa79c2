import { render, screen } from "@testing-library/react";
import { describe, expect, it } from "vitest";
import { Code } from "./Code";
import { highlightElements } from "./HighlightedCode";

describe("Code", () => {
  it("highlights SQL keywords, strings and numbers as spans", async () => {
    const { container } = render(<Code code={"SELECT name, 42 FROM t WHERE x = 'a'"} language="sql" />);
    await screen.findByText("SELECT");
    expect(container.querySelector(".hljs-keyword")?.textContent).toBe("SELECT");
    expect(container.querySelector(".hljs-string")?.textContent).toBe("'a'");
    expect(container.querySelector(".hljs-number")?.textContent).toBe("42");
    expect(container.textContent).toBe("SELECT name, 42 FROM t WHERE x = 'a'");
  });

  it.each([
    ["markup in SQL text", "SELECT '<script>alert(1)</script>', '<img src=x onerror=alert(1)>'", "sql"],
    ["markup in an unknown language", "<script>alert(1)</script>", "no-such-language"],
    ["markup with no language", "<b>bold</b>", undefined],
  ])("keeps %s as text", async (_, code, language) => {
    const { container } = render(<Code code={code} language={language} />);
    await new Promise((r) => setTimeout(r, 0));
    expect(container.textContent).toBe(code);
    expect(container.querySelector("script, img, b")).toBeNull();
  });

  it("leaves an unknown language as the plain text", () => {
    expect(highlightElements("x := 1", "no-such-language")).toBe("x := 1");
  });
});
