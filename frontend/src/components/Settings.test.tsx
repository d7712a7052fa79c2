import { act, render, screen, waitFor, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ThemeProvider } from "@/components/ThemeProvider";
import type { ModelSettings as ModelSettingsRecord } from "@/lib/types";
import { installFakeRuntime, type FakeRuntime } from "@/test/fakeRuntime";
import { Settings } from "./Settings";

let runtime: FakeRuntime;
beforeEach(() => {
  runtime = installFakeRuntime();
  runtime.answer("GetAppInfo", { name: "Talvin", version: "v0.2.1", platform: "linux" });
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllEnvs();
});

function renderSettings(props: { section?: "general" | "model" } = {}) {
  const onOpenChange = vi.fn();
  const view = render(
    <ThemeProvider>
      <Settings open onOpenChange={onOpenChange} section={props.section} />
    </ThemeProvider>,
  );
  const rerender = (open: boolean) =>
    view.rerender(
      <ThemeProvider>
        <Settings open={open} onOpenChange={onOpenChange} section={props.section} />
      </ThemeProvider>,
    );
  return { onOpenChange, rerender };
}

const radio = (name: string) => screen.getByRole("radio", { name });
const sendButton = () => screen.getByRole("button", { name: /^(Send|Sending…|Sent!|Failed — retry)$/ });
const message = () => screen.getByRole("textbox", { name: "Feedback message" });

describe("Settings: preferences", () => {
  it("shows 0.1.0 until GetAppInfo answers, then its version", async () => {
    let answer!: (v: unknown) => void;
    runtime.answer("GetAppInfo", () => new Promise((resolve) => (answer = resolve)));
    renderSettings();
    expect(screen.getByText("Talvin 0.1.0")).toBeInTheDocument();
    await act(async () => answer({ name: "Talvin", version: "v9.9.9", platform: "linux" }));
    expect(screen.getByText("Talvin v9.9.9")).toBeInTheDocument();
    // The Model section asks for its settings only once it is shown.
    expect(runtime.calls.some((c) => c.operation === "GetModelSettings")).toBe(false);
  });

  it("highlights no preset for a stored 45 s, and stores a chosen preset as seconds", async () => {
    localStorage.setItem("query_timeout_seconds", "45");
    renderSettings();
    const user = userEvent.setup();
    for (const name of ["15s", "30s", "1m", "2m", "5m"]) expect(radio(name)).toHaveAttribute("aria-checked", "false");
    await user.click(radio("1m"));
    expect(localStorage.getItem("query_timeout_seconds")).toBe("60");
    expect(radio("1m")).toHaveAttribute("aria-checked", "true");
    // Choosing the highlighted preset again keeps it.
    await user.click(radio("1m"));
    expect(localStorage.getItem("query_timeout_seconds")).toBe("60");
    expect(radio("1m")).toHaveAttribute("aria-checked", "true");
  });

  it("switches analytics off and on through the stored opt-out", async () => {
    localStorage.setItem("analytics_opted_out", "true");
    renderSettings();
    const user = userEvent.setup();
    const toggle = screen.getByRole("switch", { name: "Analytics & Crash Reporting" });
    expect(toggle).toHaveAttribute("aria-checked", "false");
    await user.click(toggle);
    expect(localStorage.getItem("analytics_opted_out")).toBe("false");
    expect(toggle).toHaveAttribute("aria-checked", "true");
    await user.click(toggle);
    expect(localStorage.getItem("analytics_opted_out")).toBe("true");
  });

  it("applies and stores the theme at once", async () => {
    renderSettings();
    await userEvent.setup().click(radio("Dark"));
    expect(document.documentElement.classList.contains("dark")).toBe(true);
    expect(localStorage.getItem("theme")).toBe("dark");
  });

  it("shows the community link only when the build sets its address, and opens it outside the page", async () => {
    const { rerender } = renderSettings();
    expect(screen.queryByRole("link", { name: "Join our Discord" })).not.toBeInTheDocument();
    rerender(false);
    vi.stubEnv("VITE_COMMUNITY_URL", "https://discord.example/invite/talvin");
    rerender(true);
    await userEvent.setup().click(await screen.findByRole("link", { name: "Join our Discord" }));
    expect(runtime.opened).toEqual(["https://discord.example/invite/talvin"]);
  });

  it("opens on the section asked for, and the arrow keys move between sections", async () => {
    runtime.answer("GetModelSettings", { provider: "", baseUrl: "", model: "", hasApiKey: false, overrides: {}, active: null, relay: "embedded" });
    renderSettings({ section: "model" });
    const user = userEvent.setup();
    expect(screen.getByRole("tab", { name: "Model" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("tabpanel", { name: "Model" })).toBeVisible();
    screen.getByRole("tab", { name: "Model" }).focus();
    await user.keyboard("{ArrowLeft}");
    expect(screen.getByRole("tab", { name: "General" })).toHaveAttribute("aria-selected", "true");
    expect(screen.getByRole("tab", { name: "General" })).toHaveFocus();
  });
});

describe("Settings: feedback", () => {
  it("cannot send spaces; sends the trimmed message with its category, then reads Sent! for 3 s with the message cleared", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let finish!: () => void;
    runtime.answer("SubmitFeedback", () => new Promise<void>((resolve) => (finish = resolve)));
    renderSettings();
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });

    await user.type(message(), "   ");
    expect(sendButton()).toBeDisabled();
    await user.clear(message());
    await user.type(message(), "  Charts need a log scale  ");
    await user.click(radio("Feature request"));
    await user.click(sendButton());
    expect(sendButton()).toHaveTextContent("Sending…");
    expect(sendButton()).toBeDisabled();
    await act(async () => finish());

    expect(runtime.calls.filter((c) => c.operation === "SubmitFeedback").map((c) => c.args)).toEqual([
      ["Charts need a log scale", "Feature request"],
    ]);
    expect(sendButton()).toHaveTextContent("Sent!");
    expect(message()).toHaveValue("");
    expect(radio("Feature request")).toHaveAttribute("aria-checked", "true");
    await act(async () => vi.advanceTimersByTime(2900));
    expect(sendButton()).toHaveTextContent("Sent!");
    await act(async () => vi.advanceTimersByTime(200));
    expect(sendButton()).toHaveTextContent("Send");
  });

  it("keeps the message after a failure, reads Failed — retry for 3 s, and a retry sends again", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    runtime.reject("SubmitFeedback", "server returned HTTP 400");
    renderSettings();
    const user = userEvent.setup({ advanceTimers: vi.advanceTimersByTime });
    await user.type(message(), "It crashed");
    await user.click(sendButton());
    await waitFor(() => expect(sendButton()).toHaveTextContent("Failed — retry"));
    expect(message()).toHaveValue("It crashed");
    expect(sendButton()).toBeEnabled();
    await act(async () => vi.advanceTimersByTime(3000));
    expect(sendButton()).toHaveTextContent("Send");

    runtime.answer("SubmitFeedback", null);
    await user.click(sendButton());
    await waitFor(() => expect(sendButton()).toHaveTextContent("Sent!"));
    expect(runtime.calls.filter((c) => c.operation === "SubmitFeedback")).toHaveLength(2);
  });

  it("starts empty with General each time the dialog opens", async () => {
    const { rerender } = renderSettings();
    const user = userEvent.setup();
    await user.type(message(), "draft");
    await user.click(radio("Bug report"));
    rerender(false);
    rerender(true);
    expect(await screen.findByRole("textbox", { name: "Feedback message" })).toHaveValue("");
    expect(radio("General")).toHaveAttribute("aria-checked", "true");
    expect(sendButton()).toHaveTextContent("Send");
  });
});

const settings = (patch: Partial<ModelSettingsRecord> = {}): ModelSettingsRecord => ({
  provider: "openai",
  baseUrl: "http://127.0.0.1:11434/v1",
  model: "llama3.2",
  hasApiKey: true,
  overrides: {},
  active: { provider: "openai", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.2", source: "settings" },
  relay: "embedded",
  ...patch,
});

describe("Settings: Model section", () => {
  const panel = () => screen.getByRole("tabpanel", { name: "Model" });
  const field = (name: string) => within(panel()).getByLabelText(name, { exact: true });

  it("fills the form from the stored settings without the key, and shows the model in use and the environment's overrides", async () => {
    runtime.answer(
      "GetModelSettings",
      settings({
        overrides: { model: "TALVIN_MODEL", apiKey: "OPENAI_API_KEY" },
        active: { provider: "openai", baseUrl: "http://127.0.0.1:11434/v1", model: "qwen3", source: "environment" },
      }),
    );
    renderSettings({ section: "model" });
    await waitFor(() => expect(field("Base URL")).toHaveValue("http://127.0.0.1:11434/v1"));
    expect(field("Model")).toHaveValue("llama3.2");
    expect(field("API Key")).toHaveValue("");
    expect(field("API Key")).toHaveAttribute("type", "password");
    expect(field("API Key")).toHaveAttribute("placeholder", "A key is stored; type a new one to replace it");
    expect(radio("OpenAI-compatible")).toHaveAttribute("aria-checked", "true");
    const inUse = within(panel()).getByRole("region", { name: "Model in use" });
    expect(inUse).toHaveTextContent("In use: qwen3 (from the environment)");
    expect(within(panel()).getByText("TALVIN_MODEL")).toBeInTheDocument();
    expect(within(panel()).getByText("OPENAI_API_KEY")).toBeInTheDocument();
    expect(within(panel()).queryByText("TALVIN_MODEL_PROVIDER")).not.toBeInTheDocument();
  });

  it("saves what the form holds, then empties the key field and reloads what is stored", async () => {
    runtime.answer("GetModelSettings", settings({ provider: "", baseUrl: "", model: "", hasApiKey: false, active: null }));
    renderSettings({ section: "model" });
    const user = userEvent.setup();
    expect(await within(panel()).findByText(/No model is configured here or in the environment/)).toBeInTheDocument();
    await user.click(radio("Anthropic"));
    expect(field("Base URL")).toHaveAttribute("placeholder", "https://api.anthropic.com");
    await user.type(field("Model"), "claude-opus-4-1");
    await user.type(field("API Key"), "sk-ant-secret");
    runtime.answer("GetModelSettings", settings({ provider: "anthropic", baseUrl: "", model: "claude-opus-4-1", hasApiKey: true }));
    await user.click(within(panel()).getByRole("button", { name: "Save" }));

    expect(await within(panel()).findByText("Saved. New chats use these settings.")).toBeInTheDocument();
    expect(runtime.calls.find((c) => c.operation === "SaveModelSettings")?.args).toEqual([
      { provider: "anthropic", baseUrl: "", model: "claude-opus-4-1", apiKey: "sk-ant-secret", clearApiKey: false },
    ]);
    expect(field("API Key")).toHaveValue("");
    expect(field("API Key")).toHaveAttribute("placeholder", "A key is stored; type a new one to replace it");
    expect(runtime.calls.filter((c) => c.operation === "GetModelSettings")).toHaveLength(2);
  });

  it("tests the form's values and shows the model's answer or the backend's error text", async () => {
    runtime.answer("GetModelSettings", settings());
    runtime.answer("TestModelSettings", { provider: "openai", model: "llama3.2", answer: "ok" });
    renderSettings({ section: "model" });
    const user = userEvent.setup();
    await waitFor(() => expect(field("Model")).toHaveValue("llama3.2"));
    await user.click(within(panel()).getByRole("button", { name: "Test" }));
    expect(await within(panel()).findByRole("status")).toHaveTextContent("llama3.2 answered: “ok”");
    expect(runtime.calls.find((c) => c.operation === "TestModelSettings")?.args).toEqual([
      { provider: "openai", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.2", apiKey: "", clearApiKey: false },
    ]);
    expect(runtime.calls.some((c) => c.operation === "SaveModelSettings")).toBe(false);

    runtime.reject("TestModelSettings", "cannot reach the model provider at http://127.0.0.1:11434/v1: Connection refused");
    await user.click(within(panel()).getByRole("button", { name: "Test" }));
    await waitFor(() => expect(within(panel()).getByRole("status")).toHaveTextContent("cannot reach the model provider at http://127.0.0.1:11434/v1"));
  });

  it("removes the stored key without changing the other stored settings", async () => {
    runtime.answer("GetModelSettings", settings({ provider: "" }));
    renderSettings({ section: "model" });
    const user = userEvent.setup();
    await user.type(await within(panel()).findByLabelText("Model"), "-edited");
    runtime.answer("GetModelSettings", settings({ provider: "", hasApiKey: false }));
    await user.click(within(panel()).getByRole("button", { name: "Remove stored key" }));
    expect(await within(panel()).findByText("The stored API key was removed.")).toBeInTheDocument();
    expect(runtime.calls.find((c) => c.operation === "SaveModelSettings")?.args).toEqual([
      { provider: "", baseUrl: "http://127.0.0.1:11434/v1", model: "llama3.2", apiKey: "", clearApiKey: true },
    ]);
    expect(within(panel()).queryByRole("button", { name: "Remove stored key" })).not.toBeInTheDocument();
    // The edit in progress stays in the form.
    expect(field("Model")).toHaveValue("llama3.2-edited");
  });

  it("refuses an address that is not http or https before asking the backend", async () => {
    runtime.answer("GetModelSettings", settings());
    renderSettings({ section: "model" });
    const user = userEvent.setup();
    await waitFor(() => expect(field("Base URL")).toHaveValue("http://127.0.0.1:11434/v1"));
    await user.clear(field("Base URL"));
    await user.type(field("Base URL"), "localhost:11434");
    expect(within(panel()).getByText("The base URL must begin with http:// or https://")).toBeInTheDocument();
    expect(field("Base URL")).toHaveAttribute("aria-invalid", "true");
    expect(within(panel()).getByRole("button", { name: "Save" })).toBeDisabled();
    expect(within(panel()).getByRole("button", { name: "Test" })).toBeDisabled();
    await user.type(field("Base URL"), "{Enter}");
    expect(runtime.calls.some((c) => c.operation === "SaveModelSettings")).toBe(false);
  });

  it("says when chats go to an outside relay that these settings do not reach", async () => {
    runtime.answer("GetModelSettings", settings({ relay: "external", active: null }));
    renderSettings({ section: "model" });
    await waitFor(() =>
      expect(within(panel()).getByRole("region", { name: "Model in use" })).toHaveTextContent(
        "Chats go to the relay named by TALVIN_PROXY_URL, which chooses the model.",
      ),
    );
  });

  it("shows why the settings could not be read", async () => {
    runtime.reject("GetModelSettings", "the local store is not open");
    renderSettings({ section: "model" });
    expect(await within(panel()).findByText("the local store is not open")).toBeInTheDocument();
  });
});
