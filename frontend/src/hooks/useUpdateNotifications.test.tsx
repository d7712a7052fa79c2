import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "@/components/ThemeProvider";
import { Toaster, toast } from "@/components/ui/toaster";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { useUpdateNotifications } from "./useUpdateNotifications";

// The analytics events the flow sends, in order.
const events = vi.hoisted(() => [] as { name: string; properties?: Record<string, unknown> }[]);
vi.mock("@/lib/analytics", async (original) => ({
  ...(await original<typeof import("@/lib/analytics")>()),
  track: (name: string, properties?: Record<string, unknown>) => events.push({ name, properties }),
}));

// jsdom has no pointer capture, which the toasts' swipe handling asks for on every press.
if (!Element.prototype.setPointerCapture) {
  Element.prototype.setPointerCapture = () => {};
  Element.prototype.releasePointerCapture = () => {};
  Element.prototype.hasPointerCapture = () => false;
}

let runtime: FakeRuntime;
beforeEach(() => {
  runtime = installFakeRuntime();
  events.length = 0;
  toast.dismiss();
});

function Updates() {
  useUpdateNotifications();
  return null;
}

function renderApp() {
  const view = render(
    <ThemeProvider>
      <Updates />
      <Toaster />
    </ThemeProvider>,
  );
  return { ...view, user: userEvent.setup() };
}

const available = { available: true, latestVersion: "0.3.0", downloadURL: "https://talvin.example/download" };
const latest = { latest_version: "0.3.0" };
const names = () => events.map((e) => e.name);
const calls = (operation: string) => runtime.calls.filter((c) => c.operation === operation).length;
const toastWith = (title: string) => screen.findByText(title).then((el) => el.closest("li") as HTMLElement);

describe("update notifications", () => {
  it("show nothing and send nothing when no newer version exists, or when the check fails", async () => {
    runtime.answer("CheckForUpdates", { available: false, latestVersion: "0.2.1", downloadURL: "https://talvin.example" });
    const first = renderApp();
    await waitFor(() => expect(calls("CheckForUpdates")).toBe(1));
    first.unmount();
    runtime.reject("CheckForUpdates", "fetch manifest: server returned HTTP 500");
    renderApp();
    await waitFor(() => expect(calls("CheckForUpdates")).toBe(2));
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByRole("listitem")).not.toBeInTheDocument();
    expect(events).toEqual([]);
  });

  it("offer the new version, and Dismiss closes the offer with its event", async () => {
    runtime.answer("CheckForUpdates", available);
    const { user } = renderApp();
    const offer = await toastWith("Talvin 0.3.0 is available");
    expect(within(offer).getByText("A new version is ready to download.")).toBeInTheDocument();
    expect(within(offer).queryByRole("button", { name: /close/i })).not.toBeInTheDocument();
    expect(events).toEqual([{ name: "update_available", properties: latest }]);
    await user.click(within(offer).getByRole("button", { name: "Dismiss" }));
    await waitFor(() => expect(screen.queryByText("Talvin 0.3.0 is available")).not.toBeInTheDocument());
    expect(events.at(-1)).toEqual({ name: "update_dismissed", properties: latest });
    expect(calls("PrepareUpdate")).toBe(0);
  });

  it("download on Update Now, then offer the restart; Restart Now applies the update", async () => {
    runtime.answer("CheckForUpdates", available);
    let finishDownload!: () => void;
    runtime.answer("PrepareUpdate", () => new Promise<void>((resolve) => (finishDownload = resolve)));
    const { user } = renderApp();
    await user.click(within(await toastWith("Talvin 0.3.0 is available")).getByRole("button", { name: "Update Now" }));
    expect(await screen.findByText("Downloading update…")).toBeInTheDocument();
    expect(calls("PrepareUpdate")).toBe(1);
    await act(async () => finishDownload());

    const ready = await toastWith("Talvin 0.3.0 ready");
    expect(within(ready).getByText("Restart to apply the update.")).toBeInTheDocument();
    // The download's toast turned into the restart offer in place.
    expect(screen.queryByText("Downloading update…")).not.toBeInTheDocument();
    await user.click(within(ready).getByRole("button", { name: "Restart Now" }));
    await waitFor(() => expect(calls("ApplyUpdate")).toBe(1));
    expect(names()).toEqual(["update_available", "update_confirmed", "update_applied"]);
    expect(events.every((e) => e.properties?.latest_version === "0.3.0")).toBe(true);
  });

  it("Later keeps the downloaded update for another time", async () => {
    runtime.answer("CheckForUpdates", available);
    const { user } = renderApp();
    await user.click(within(await toastWith("Talvin 0.3.0 is available")).getByRole("button", { name: "Update Now" }));
    await user.click(within(await toastWith("Talvin 0.3.0 ready")).getByRole("button", { name: "Later" }));
    await waitFor(() => expect(screen.queryByText("Talvin 0.3.0 ready")).not.toBeInTheDocument());
    expect(names()).toEqual(["update_available", "update_confirmed", "update_restart_deferred"]);
    expect(calls("ApplyUpdate")).toBe(0);
  });

  it("a failed download offers the manual download at the check's address", async () => {
    runtime.answer("CheckForUpdates", available);
    runtime.reject("PrepareUpdate", "SHA256 mismatch: got 00ff, want 11aa");
    const { user } = renderApp();
    await user.click(within(await toastWith("Talvin 0.3.0 is available")).getByRole("button", { name: "Update Now" }));
    const failed = await toastWith("Update failed. Please download manually.");
    expect(within(failed).getByText("SHA256 mismatch: got 00ff, want 11aa")).toBeInTheDocument();
    await waitFor(() => expect(screen.queryByText("Downloading update…")).not.toBeInTheDocument());
    expect(names()).toEqual(["update_available", "update_confirmed", "update_download_failed"]);
    await user.click(within(failed).getByRole("button", { name: "Download" }));
    expect(runtime.opened).toEqual(["https://talvin.example/download"]);
  });

  it("a failed restart says where the updater's log is and logs the error", async () => {
    runtime.answer("CheckForUpdates", available);
    runtime.reject("ApplyUpdate", "no verified update is prepared");
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    const { user } = renderApp();
    await user.click(within(await toastWith("Talvin 0.3.0 is available")).getByRole("button", { name: "Update Now" }));
    await user.click(within(await toastWith("Talvin 0.3.0 ready")).getByRole("button", { name: "Restart Now" }));
    const failed = await toastWith("Failed to restart. Check /tmp/talvin-update.log for details.");
    expect(within(failed).getByText("no verified update is prepared")).toBeInTheDocument();
    expect(logged).toHaveBeenCalledWith("ApplyUpdate failed:", "no verified update is prepared");
    logged.mockRestore();
  });

  it("show nothing when the page has gone before the check answers", async () => {
    let answer!: (v: unknown) => void;
    runtime.answer("CheckForUpdates", () => new Promise((resolve) => (answer = resolve)));
    const view = renderApp();
    await waitFor(() => expect(calls("CheckForUpdates")).toBe(1));
    view.unmount();
    render(
      <ThemeProvider>
        <Toaster />
      </ThemeProvider>,
    );
    await act(async () => answer(available));
    await new Promise((r) => setTimeout(r, 50));
    expect(screen.queryByText("Talvin 0.3.0 is available")).not.toBeInTheDocument();
    expect(events).toEqual([]);
  });
});
