// The feedback form of Settings: a category, a message and a send button whose text follows the send
// status ("Sending…", then "Sent!" or "Failed — retry" for three seconds). The form lives inside the open
// dialog, so each opening starts empty with "General" and the status idle.
import { useEffect, useId, useRef, useState } from "react";
import { Button } from "@/components/ui/button";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { submitFeedback } from "@/lib/bridge";
import { cn } from "@/lib/utils";
import {
  canSendFeedback,
  DEFAULT_FEEDBACK_CATEGORY,
  FEEDBACK_BUTTON_TEXT,
  FEEDBACK_CATEGORIES,
  FEEDBACK_STATUS_MS,
  type FeedbackCategory,
  type FeedbackStatus,
} from "./settingsRules";

export function FeedbackForm({ labelledBy }: { labelledBy: string }) {
  const [category, setCategory] = useState<FeedbackCategory>(DEFAULT_FEEDBACK_CATEGORY);
  const [message, setMessage] = useState("");
  const [status, setStatus] = useState<FeedbackStatus>("idle");
  const resetTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const alive = useRef(true);
  const messageId = useId();

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      clearTimeout(resetTimer.current);
    };
  }, []);

  const settle = (next: FeedbackStatus) => {
    setStatus(next);
    clearTimeout(resetTimer.current);
    resetTimer.current = setTimeout(() => setStatus("idle"), FEEDBACK_STATUS_MS);
  };

  const send = async () => {
    if (!canSendFeedback(message, status)) return;
    clearTimeout(resetTimer.current);
    setStatus("sending");
    try {
      await submitFeedback(message.trim(), category);
      if (!alive.current) return;
      setMessage("");
      settle("sent");
    } catch (err) {
      console.warn("[Settings] SubmitFeedback failed:", err);
      if (alive.current) settle("failed");
    }
  };

  return (
    <div className="flex flex-col gap-2" role="group" aria-labelledby={labelledBy}>
      <ToggleGroup
        type="single"
        className="w-full"
        aria-label="Feedback category"
        value={category}
        onValueChange={(value) => {
          const found = FEEDBACK_CATEGORIES.find((c) => c === value);
          if (found) setCategory(found);
        }}
      >
        {FEEDBACK_CATEGORIES.map((c) => (
          <ToggleGroupItem key={c} value={c}>
            {c}
          </ToggleGroupItem>
        ))}
      </ToggleGroup>
      <label htmlFor={messageId} className="sr-only">
        Feedback message
      </label>
      <textarea
        id={messageId}
        rows={3}
        value={message}
        placeholder="Tell us what you think…"
        spellCheck
        onChange={(e) => setMessage(e.target.value)}
        onPaste={(e) => e.stopPropagation()}
        className={cn(
          "w-full resize-none rounded-md border border-input bg-card px-3 py-2 text-sm text-foreground shadow-xs",
          "placeholder:text-muted-foreground/70 outline-none transition-[border-color,box-shadow] duration-150",
          "focus-visible:border-ring/50 focus-visible:ring-2 focus-visible:ring-ring/20 dark:bg-input/40",
        )}
      />
      <div className="flex justify-end">
        <Button
          size="sm"
          variant={status === "failed" ? "destructive" : "default"}
          // "Sent!" stands on a button that cannot be pressed (the message is cleared), yet reads as a success,
          // not as a greyed-out control.
          className={cn("min-w-24", status === "sent" && "bg-emerald-600 text-white disabled:opacity-100 dark:bg-emerald-500")}
          disabled={!canSendFeedback(message, status)}
          onClick={() => void send()}
        >
          {FEEDBACK_BUTTON_TEXT[status]}
        </Button>
      </div>
    </div>
  );
}
