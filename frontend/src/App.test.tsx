import { act, render, screen, waitFor } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { requestOpenSettings } from "@/lib/settingsNav";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import App from "./App";

const events = vi.hoisted(() => [] as string[]);
vi.mock("@/lib/analytics", async (original) => ({
  ...(await original<typeof import("@/lib/analytics")>()),
  track: (name: string) => events.push(name),
}));

let runtime: FakeRuntime;
beforeEach(() => {
  runtime = installFakeRuntime();
  runtime.answer("ListConnections", []);
  runtime.answer("GetAppInfo", { name: "Talvin", version: "v0.2.1", platform: "linux" });
  runtime.answer("GetModelSettings", { provider: "", baseUrl: "", model: "", hasApiKey: false, overrides: {}, active: null, relay: "embedded" });
  events.length = 0;
});

const dialog = () => screen.queryByRole("dialog", { name: "Settings" });
const selectedTab = () => screen.getByRole("tab", { selected: true });

describe("App: the ways into Settings", () => {
  it("opens Settings on the menu's open-settings event, on a screen's request for the Model section, and from the gear", async () => {
    render(<App />);
    const user = userEvent.setup();
    await screen.findByText("No connections yet");
    expect(dialog()).not.toBeInTheDocument();

    act(() => runtime.emit("open-settings", null));
    expect(await screen.findByRole("dialog", { name: "Settings" })).toBeInTheDocument();
    expect(selectedTab()).toHaveTextContent("General");
    await user.keyboard("{Escape}");
    await waitFor(() => expect(dialog()).not.toBeInTheDocument());

    act(() => requestOpenSettings("model"));
    await screen.findByRole("dialog", { name: "Settings" });
    expect(selectedTab()).toHaveTextContent("Model");
    await waitFor(() => expect(runtime.calls.some((c) => c.operation === "GetModelSettings")).toBe(true));
    await user.keyboard("{Escape}");
    await waitFor(() => expect(dialog()).not.toBeInTheDocument());

    // The gear opens the general section again, whatever was asked before.
    await user.click(screen.getAllByRole("button", { name: "Settings" })[0]!);
    await screen.findByRole("dialog", { name: "Settings" });
    expect(selectedTab()).toHaveTextContent("General");
    expect(events.filter((e) => e === "settings_opened")).toHaveLength(3);
  });

  it("checks for updates once after it starts", async () => {
    render(<App />);
    await screen.findByText("No connections yet");
    await waitFor(() => expect(runtime.calls.filter((c) => c.operation === "CheckForUpdates")).toHaveLength(1));
  });
});
