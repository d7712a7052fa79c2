import { render, screen, waitFor } from "@testing-library/react";
import { expect, it } from "vitest";
import App from "@/App";
import { shopConnection } from "@/test/connections";
import { installFakeRuntime } from "@/test/fakeRuntime";
import { startFirstRequests } from "./firstRequests";

const shop = shopConnection();

it("asks for the list and the version before React renders, once each, and the first screen shows their answers", async () => {
  const runtime = installFakeRuntime();
  runtime.answer("ListConnections", [shop]);
  runtime.answer("GetAppInfo", { name: "Talvin", version: "v9.8.7", platform: "linux" });
  const count = (operation: string) => runtime.calls.filter((c) => c.operation === operation).length;

  startFirstRequests();
  expect(runtime.calls.map((c) => c.operation)).toEqual(["ListConnections", "GetAppInfo"]);

  const { unmount } = render(<App />);
  expect(await screen.findByText("Shop")).toBeInTheDocument();
  expect(await screen.findByText("v9.8.7")).toBeInTheDocument();
  expect(count("ListConnections")).toBe(1);
  expect(count("GetAppInfo")).toBe(1);

  // The start's list is used once: a later mount asks again and sees what the store holds now.
  unmount();
  runtime.answer("ListConnections", [shop, { ...shop, id: 8, name: "Warehouse" }]);
  render(<App />);
  expect(await screen.findByText("Warehouse")).toBeInTheDocument();
  await waitFor(() => expect(count("ListConnections")).toBe(2));
  expect(count("GetAppInfo")).toBe(1);
});
