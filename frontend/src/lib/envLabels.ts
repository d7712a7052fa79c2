// Environment labels of connections. A connection keeps its label in its metadata JSON text under the key
// envLabel.
export type EnvLabel = "local" | "dev" | "staging" | "production";

export interface EnvConfig {
  label: string;
  color: string; // text and dot
  bg: string; // pill background
}

export const ENV_LABEL_ORDER: readonly EnvLabel[] = ["local", "dev", "staging", "production"];

export const ENV_CONFIGS: Record<EnvLabel, EnvConfig> = {
  local: { label: "Local", color: "#374151", bg: "#d1d5db" },
  dev: { label: "Dev", color: "#1d4ed8", bg: "#bfdbfe" },
  staging: { label: "Staging", color: "#b45309", bg: "#fde68a" },
  production: { label: "Production", color: "#b91c1c", bg: "#fecaca" },
};

export function isEnvLabel(value: unknown): value is EnvLabel {
  return typeof value === "string" && (ENV_LABEL_ORDER as readonly string[]).includes(value);
}

// The label held in a connection's metadata, or undefined.
export function getEnvLabel(connection: { metadata?: unknown }): EnvLabel | undefined {
  if (typeof connection.metadata !== "string") return undefined;
  let parsed: unknown;
  try {
    parsed = JSON.parse(connection.metadata);
  } catch {
    return undefined;
  }
  if (typeof parsed !== "object" || parsed === null || Array.isArray(parsed)) return undefined;
  const label = (parsed as Record<string, unknown>).envLabel;
  return isEnvLabel(label) ? label : undefined;
}

export function envMetadata(label: EnvLabel | undefined): string | undefined {
  return label ? JSON.stringify({ envLabel: label }) : undefined;
}
