// The Model section's rules: the form's starting values, what Save and Test send, and how the model in use
// is described. Pure functions, tested without rendering.
import type { ActiveModel, ModelProvider, ModelSettings, ModelSettingsField, ModelSettingsInput } from "@/lib/types";

export interface ModelForm {
  provider: ModelProvider;
  baseUrl: string;
  model: string;
  apiKey: string; // typed only; the stored key is never shown
}

export const PROVIDERS: { value: ModelProvider; label: string }[] = [
  { value: "openai", label: "OpenAI-compatible" },
  { value: "anthropic", label: "Anthropic" },
];

// The provider's own address and model, used when the fields are left empty.
export const PROVIDER_DEFAULTS: Record<ModelProvider, { baseUrl: string; model: string }> = {
  openai: { baseUrl: "https://api.openai.com/v1", model: "gpt-4o-mini" },
  anthropic: { baseUrl: "https://api.anthropic.com", model: "claude-sonnet-4-5" },
};

export function isProvider(value: unknown): value is ModelProvider {
  return value === "openai" || value === "anthropic";
}

export function providerLabel(provider: string): string {
  return PROVIDERS.find((p) => p.value === provider)?.label ?? provider;
}

// The form as the stored settings fill it: the stored provider, else the one in use, else OpenAI-compatible.
// The key field always starts empty.
export function formFromSettings(settings: ModelSettings): ModelForm {
  const provider = isProvider(settings.provider) ? settings.provider : isProvider(settings.active?.provider) ? settings.active.provider : "openai";
  return { provider, baseUrl: settings.baseUrl, model: settings.model, apiKey: "" };
}

// What Save and Test send for the form. An empty key keeps the stored one.
export function inputFromForm(form: ModelForm): ModelSettingsInput {
  return { provider: form.provider, baseUrl: form.baseUrl.trim(), model: form.model.trim(), apiKey: form.apiKey.trim(), clearApiKey: false };
}

// What removing the stored key sends: the settings exactly as stored, so nothing else changes.
export function clearKeyInput(settings: ModelSettings): ModelSettingsInput {
  return { provider: settings.provider, baseUrl: settings.baseUrl, model: settings.model, apiKey: "", clearApiKey: true };
}

// The same check the backend makes, shown while typing; null when the address is acceptable (empty means the
// provider's default).
export function baseUrlProblem(baseUrl: string): string | null {
  const url = baseUrl.trim();
  if (url === "" || /^https?:\/\//i.test(url)) return null;
  return "The base URL must begin with http:// or https://";
}

// The environment variable overriding a field, if any.
export function overrideOf(settings: ModelSettings | null, field: ModelSettingsField): string | undefined {
  return settings?.overrides?.[field] ?? undefined;
}

const SOURCE_TEXT: Record<string, string> = {
  environment: "from the environment",
  settings: "from these settings",
  Ollama: "Ollama on this computer",
};

// One line for the model chats use now, e.g. "gpt-4o-mini · OpenAI-compatible · https://api.openai.com/v1".
export function describeActiveModel(active: ActiveModel): { model: string; detail: string; source: string } {
  return {
    model: active.model || "the first model the server lists",
    detail: `${providerLabel(active.provider)} · ${active.baseUrl}`,
    source: SOURCE_TEXT[active.source] ?? active.source,
  };
}
