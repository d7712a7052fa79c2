// The viewer shows only the answer to its latest request, whatever order the answers arrive in.
import { act, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, expect, it, vi } from "vitest";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { TableViewer } from "./TableViewer";

let runtime: FakeRuntime;
const pages = new Map<number, (v: unknown) => void>();

beforeEach(() => {
  runtime = installFakeRuntime();
  pages.clear();
  runtime.answer("GetTableSchema", [{ name: "id", type: "INTEGER", nullable: false, defaultValue: null, isPrimaryKey: true }]);
  runtime.answer("GetTableData", (...args: unknown[]) => new Promise((resolve) => pages.set(args[2] as number, resolve)));
});

afterEach(() => vi.restoreAllMocks());

const pageOf = (page: number) => ({
  rows: Array.from({ length: 50 }, (_, i) => ({ id: (page - 1) * 50 + i + 1 })),
  rowCount: 50,
  totalRows: 1000,
  page,
  pageSize: 50,
});

it("drops a superseded page that answers late", async () => {
  const user = userEvent.setup();
  render(<TableViewer sessionId="s" tableName="items" onOpenInChat={() => {}} />);
  await act(async () => pages.get(1)!(pageOf(1)));
  await user.click(screen.getByRole("button", { name: "Page 2" }));
  await user.click(screen.getByRole("button", { name: "Page 3" }));
  // While page 3 loads, the rows of page 1 keep their numbers and the wait is shown.
  expect(screen.getByText("Rows 1–50 of 1,000")).toBeInTheDocument();
  expect(screen.getByRole("status")).toHaveTextContent("Loading rows…");
  expect(screen.getAllByRole("row")[1]!.querySelectorAll("td")[0]!.textContent).toBe("1");
  await act(async () => pages.get(3)!(pageOf(3)));
  expect(screen.queryByRole("status")).toBeNull();
  await act(async () => pages.get(2)!(pageOf(2)));
  expect(screen.getByText("Rows 101–150 of 1,000")).toBeInTheDocument();
  const cells = screen.getAllByRole("row").slice(1, 2)[0]!.querySelectorAll("td");
  expect(cells[1]!.textContent).toBe("101");
});

it("shows the error screen with Retry, which repeats the same request and counts the rows again", async () => {
  const user = userEvent.setup();
  runtime.reject("GetTableSchema", "no such table: items");
  render(<TableViewer sessionId="s" tableName="items" onOpenInChat={() => {}} />);
  expect(await screen.findByText("Failed to fetch data")).toBeInTheDocument();
  runtime.answer("GetTableSchema", [{ name: "id", type: "INTEGER", nullable: false, defaultValue: null, isPrimaryKey: true }]);
  await user.click(screen.getByRole("button", { name: "Retry" }));
  await act(async () => pages.get(1)!(pageOf(1)));
  expect(screen.getByText("Rows 1–50 of 1,000")).toBeInTheDocument();
  // The eighth argument asks the backend to count again; a first load and paging reuse its count.
  await user.click(screen.getByRole("button", { name: "Page 2" }));
  await act(async () => pages.get(2)!(pageOf(2)));
  await user.click(screen.getByRole("button", { name: "Refresh" }));
  await act(async () => pages.get(2)!(pageOf(2)));
  const requests = runtime.calls.filter((c) => c.operation === "GetTableData").map((c) => [...c.args.slice(1, 6), c.args[7]]);
  expect(requests).toEqual([
    ["items", 1, 50, "", "", undefined],
    ["items", 1, 50, "", "", true],
    ["items", 2, 50, "", "", undefined],
    ["items", 2, 50, "", "", true],
  ]);
});

it("draws a page that fits its cell budget whole, and of a wide page only the part in view", async () => {
  const user = userEvent.setup();
  render(<TableViewer sessionId="s" tableName="items" onOpenInChat={() => {}} />);
  await act(async () => pages.get(1)!(pageOf(1)));
  await user.click(screen.getByRole("button", { name: "100 rows per page" }));
  const hundred = { rows: Array.from({ length: 100 }, (_, i) => ({ id: i + 1 })), rowCount: 100, totalRows: 1000, page: 1, pageSize: 100 };
  await act(async () => pages.get(1)!(hundred));
  expect(screen.getByText("Rows 1–100 of 1,000")).toBeInTheDocument();
  expect(screen.getAllByRole("row")).toHaveLength(101);
  expect(screen.getAllByRole("row")[100]!.querySelectorAll("td")[0]!.textContent).toBe("100");

  // Fifty columns of long texts in a view of 800 × 300 px: only the rows and columns in view and a few beyond
  // are drawn, the rest stand as gaps of their size.
  vi.spyOn(HTMLElement.prototype, "clientWidth", "get").mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, "clientHeight", "get").mockReturnValue(300);
  const names = Array.from({ length: 50 }, (_, i) => `c${i}`);
  runtime.answer(
    "GetTableSchema",
    names.map((name) => ({ name, type: "TEXT", nullable: true, defaultValue: null, isPrimaryKey: false })),
  );
  const wide = {
    rows: Array.from({ length: 100 }, (_, r) => Object.fromEntries(names.map((n) => [n, `value of ${n} in row ${r} `.repeat(4)]))),
    rowCount: 100,
    totalRows: 100,
    page: 1,
    pageSize: 100,
  };
  await user.click(screen.getByRole("button", { name: "Refresh" }));
  await act(async () => pages.get(1)!(wide));
  expect(screen.getByText("Rows 1–100 of 100")).toBeInTheDocument();
  const table = screen.getByRole("table", { name: "items" });
  expect(table).toHaveAttribute("aria-rowcount", "101");
  const headers = screen.getAllByRole("columnheader");
  expect(headers.length).toBeGreaterThan(1);
  expect(headers.length).toBeLessThan(10);
  const drawn = screen.getAllByRole("row").filter((r) => r.getAttribute("aria-rowindex") !== null);
  expect(drawn.length).toBeGreaterThan(1);
  expect(drawn.length).toBeLessThan(30);
  expect(drawn[1]!.querySelectorAll("td")[1]!.textContent).toContain("value of c0 in row 0");
  // The table is as wide as all fifty columns, so the scroll bar covers the whole page.
  expect(parseFloat(table.style.width)).toBeGreaterThan(50 * 96);
});
