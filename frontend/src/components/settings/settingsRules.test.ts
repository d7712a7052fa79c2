import { describe, expect, it } from "vitest";
import type { ModelSettings } from "@/lib/types";
import { baseUrlProblem, clearKeyInput, describeActiveModel, formFromSettings, inputFromForm } from "./modelRules";
import { canSendFeedback, timeoutChoice, timeoutLabel } from "./settingsRules";

describe("query time-out presets", () => {
  it.each([
    [15, "15s", "15"],
    [30, "30s", "30"],
    [59, "59s", ""],
    [60, "1m", "60"],
    [120, "2m", "120"],
    [300, "5m", "300"],
    [45, "45s", ""],
  ])("%i seconds reads %s and highlights %j", (seconds, label, choice) => {
    expect(timeoutLabel(seconds)).toBe(label);
    expect(timeoutChoice(seconds)).toBe(choice);
  });

  it("sends feedback only with a non-blank message and nothing in flight", () => {
    expect(canSendFeedback("   \n\t", "idle")).toBe(false);
    expect(canSendFeedback("hi", "sending")).toBe(false);
    expect(canSendFeedback(" hi ", "failed")).toBe(true);
  });
});

const stored = (patch: Partial<ModelSettings> = {}): ModelSettings => ({
  provider: "",
  baseUrl: "",
  model: "",
  hasApiKey: false,
  overrides: null,
  active: null,
  relay: "embedded",
  ...patch,
});

describe("Model settings rules", () => {
  it("starts the form from the stored provider, else the one in use, else OpenAI-compatible, and never with a key", () => {
    expect(formFromSettings(stored({ provider: "anthropic", baseUrl: "https://a.example", hasApiKey: true }))).toEqual({
      provider: "anthropic",
      baseUrl: "https://a.example",
      model: "",
      apiKey: "",
    });
    const fromEnvironment = stored({ active: { provider: "anthropic", baseUrl: "https://api.anthropic.com", model: "m", source: "environment" } });
    expect(formFromSettings(fromEnvironment).provider).toBe("anthropic");
    expect(formFromSettings(stored({ provider: "bogus" })).provider).toBe("openai");
  });

  it("sends trimmed fields, and a key removal that leaves the stored settings as they are", () => {
    expect(inputFromForm({ provider: "openai", baseUrl: " http://h/v1 ", model: " m ", apiKey: " sk-1 " })).toEqual({
      provider: "openai",
      baseUrl: "http://h/v1",
      model: "m",
      apiKey: "sk-1",
      clearApiKey: false,
    });
    expect(clearKeyInput(stored({ provider: "", baseUrl: "http://h/v1", model: "m", hasApiKey: true }))).toEqual({
      provider: "",
      baseUrl: "http://h/v1",
      model: "m",
      apiKey: "",
      clearApiKey: true,
    });
  });

  it.each([
    ["", null],
    ["  ", null],
    ["http://127.0.0.1:11434/v1", null],
    ["HTTPS://api.example.com", null],
    ["ftp://example.com", "The base URL must begin with http:// or https://"],
    ["127.0.0.1:11434", "The base URL must begin with http:// or https://"],
  ])("base URL %j", (url, problem) => {
    expect(baseUrlProblem(url)).toBe(problem);
  });

  it("describes a server that picks its own model", () => {
    expect(describeActiveModel({ provider: "openai", baseUrl: "http://127.0.0.1:11434/v1", model: "", source: "Ollama" })).toEqual({
      model: "the first model the server lists",
      detail: "OpenAI-compatible · http://127.0.0.1:11434/v1",
      source: "Ollama on this computer",
    });
  });
});
