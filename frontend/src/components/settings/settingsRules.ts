// The Settings dialog's fixed choices and the small rules around them, kept apart from the components so
// they are tested without rendering.

// Query time-out presets, in seconds.
export const TIMEOUT_PRESETS = [15, 30, 60, 120, 300] as const;

// A time-out as its preset is labelled: a minute or more in minutes ("1m"), less in seconds ("15s").
export function timeoutLabel(seconds: number): string {
  return seconds >= 60 ? `${seconds / 60}m` : `${seconds}s`;
}

// The preset to highlight for a stored time-out: the one equal to it, or none ("" for the toggle group).
export function timeoutChoice(seconds: number): string {
  return (TIMEOUT_PRESETS as readonly number[]).includes(seconds) ? String(seconds) : "";
}

export const FEEDBACK_CATEGORIES = ["Bug report", "Feature request", "General"] as const;
export type FeedbackCategory = (typeof FEEDBACK_CATEGORIES)[number];
export const DEFAULT_FEEDBACK_CATEGORY: FeedbackCategory = "General";

export type FeedbackStatus = "idle" | "sending" | "sent" | "failed";

export const FEEDBACK_BUTTON_TEXT: Record<FeedbackStatus, string> = {
  idle: "Send",
  sending: "Sending…",
  sent: "Sent!",
  failed: "Failed — retry",
};

// How long "Sent!" and "Failed — retry" stay before the button reads "Send" again.
export const FEEDBACK_STATUS_MS = 3000;

export function canSendFeedback(message: string, status: FeedbackStatus): boolean {
  return message.trim() !== "" && status !== "sending";
}

// The version the footer shows before GetAppInfo has answered.
export const VERSION_BEFORE_ANSWER = "0.1.0";

// The community invite address behind "Join our Discord", a setting of the build; empty hides the link.
// Read when drawn, not at module start, so that a test can set it.
export function communityURL(): string {
  return (import.meta.env.VITE_COMMUNITY_URL ?? "").trim();
}

// The Settings dialog's sections: "general" holds the preferences of every user, "model" the assistant's
// model.
export type SettingsTab = "general" | "model";
