// The result viewer on its own: the statement's column order, the client-side sort and its copy, paging and
// the save dialog.
import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it, vi } from "vitest";
import { TooltipProvider } from "@/components/ui/tooltip";
import { parseJSON } from "@/lib/json";
import type { Row } from "@/lib/types";
import { QueryResultViewer, type QueryResultViewerProps } from "./QueryResultViewer";

function show(props: Partial<QueryResultViewerProps> & { rows: Row[] }) {
  const user = userEvent.setup();
  const writeText = vi.fn(async () => {});
  Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
  render(
    <TooltipProvider>
      <QueryResultViewer sql="SELECT 1" rowCount={props.rows.length} truncated={false} executionTimeMs={7} {...props} />
    </TooltipProvider>,
  );
  return { user, writeText };
}

const headers = () =>
  within(screen.getByRole("table", { name: "Query result" }))
    .getAllByRole("columnheader")
    .slice(1)
    .map((h) => h.querySelector(".font-semibold")!.textContent);
const firstColumn = (index: number) =>
  within(screen.getByRole("table", { name: "Query result" }))
    .getAllByRole("row")
    .slice(1)
    .map((r) => r.querySelectorAll("td")[index]!.textContent);

describe("QueryResultViewer", () => {
  // Rows arrive with sorted keys; the statement said total, name, id.
  const rows = parseJSON(
    '[{"id":1,"name":"b","total":9007199254740993},{"id":2,"name":null,"total":null},{"id":3,"name":"a","total":9007199254740992}]',
  ) as Row[];

  it("shows the columns in the statement's order, or in the rows' order without it", () => {
    show({ rows, columns: ["total", "name", "id"] });
    expect(headers()).toEqual(["total", "name", "id"]);
    expect(screen.getByLabelText("Result statistics").textContent).toBe("3 rows · 3 cols · 7ms");
  });

  it("falls back to the rows' keys for results stored without columns", () => {
    show({ rows });
    expect(headers()).toEqual(["id", "name", "total"]);
  });

  it("sorts exactly with nulls last, and copies in the result's own order with every digit", async () => {
    const { user, writeText } = show({ rows, columns: ["total", "name", "id"] });
    const total = screen.getByRole("button", { name: /total/ });
    await user.click(total);
    expect(firstColumn(1)).toEqual(["9,007,199,254,740,992", "9,007,199,254,740,993", "NULL"]);
    await user.click(total);
    expect(firstColumn(1)).toEqual(["9,007,199,254,740,993", "9,007,199,254,740,992", "NULL"]);
    expect(screen.getByRole("columnheader", { name: /total/ })).toHaveAttribute("aria-sort", "descending");
    await user.click(screen.getByRole("button", { name: "Copy as TSV" }));
    expect(writeText).toHaveBeenCalledWith("total\tname\tid\n9007199254740993\tb\t1\nNULL\tNULL\t2\n9007199254740992\ta\t3");
  });

  it("pages 300 rows as buttons 1 to 5 and the text …6, page 6 only by the next arrow", async () => {
    const many: Row[] = Array.from({ length: 300 }, (_, i) => ({ n: i + 1 }));
    const { user } = show({ rows: many });
    const pages = screen.getByRole("navigation", { name: "Pages" });
    expect(within(pages).getAllByRole("button", { name: /^Page / }).map((b) => b.textContent)).toEqual(["1", "2", "3", "4", "5"]);
    expect(within(pages).getByText("…6")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Previous page" })).toBeDisabled();
    await user.click(screen.getByRole("button", { name: "Page 5" }));
    await user.click(screen.getByRole("button", { name: "Next page" }));
    expect(screen.getByText("Rows 251–300 of 300")).toBeInTheDocument();
    expect(screen.getByRole("button", { name: "Next page" })).toBeDisabled();
    expect(firstColumn(0)[0]).toBe("251");
    // A sort returns to the first page.
    await user.click(screen.getByRole("button", { name: /^n/ }));
    expect(screen.getByText("Rows 1–50 of 300")).toBeInTheDocument();
  });

  it("marks a truncated result and offers the chart only for a label and a number column", () => {
    show({ rows: [{ name: "a", n: 1 }], truncated: true, rowCount: 1000 });
    expect(screen.getByLabelText("Result statistics").textContent).toBe("1,000 rows(truncated) · 2 cols · 7ms");
    expect(screen.getByRole("radio", { name: "Chart" })).toBeInTheDocument();
  });

  it("has no chart switch for numbers only", () => {
    show({ rows: [{ a: 1, b: 2 }] });
    expect(screen.queryByRole("radio", { name: "Chart" })).toBeNull();
  });

  it("shows an empty result with Re-run, which waits for the workspace", async () => {
    let finish = () => {};
    const onReRun = vi.fn(() => new Promise<void>((resolve) => (finish = resolve)));
    const { user } = show({ rows: [], onReRun });
    expect(screen.getByText("No data returned")).toBeInTheDocument();
    await user.click(screen.getByRole("button", { name: "Re-run" }));
    expect(screen.getByRole("button", { name: "Re-run" })).toBeDisabled();
    await act(async () => finish());
    expect(screen.getByRole("button", { name: "Re-run" })).toBeEnabled();
    expect(onReRun).toHaveBeenCalledTimes(1);
  });

  it("saves under the trimmed name; an empty name cannot be saved", async () => {
    const onSave = vi.fn(async () => {});
    const sql = "SELECT name, SUM(total) AS revenue FROM orders GROUP BY name ORDER BY revenue DESC";
    const { user } = show({ rows: [{ a: 1 }], sql, onSave });
    await user.click(screen.getByRole("button", { name: "Save query" }));
    const field = screen.getByRole("textbox", { name: "Query name" });
    expect(field).toHaveValue(`${sql.slice(0, 50)}…`);
    expect(field).toHaveFocus();
    await user.clear(field);
    await user.type(field, "   ");
    expect(screen.getByRole("button", { name: "Save" })).toBeDisabled();
    await user.type(field, " Revenue {Enter}");
    expect(onSave).toHaveBeenCalledWith(sql, "Revenue");
    await vi.waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("offers neither save nor re-run for a result without SQL", () => {
    show({ rows: [{ a: 1 }], sql: "", onSave: vi.fn(), onReRun: vi.fn() });
    expect(screen.queryByRole("button", { name: "Save query" })).toBeNull();
    expect(screen.queryByRole("button", { name: "Re-run" })).toBeNull();
  });
});
