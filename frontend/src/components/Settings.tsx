// The Settings dialog, kept by App on both screens. "General": theme, query time-out, analytics and crash
// reporting, and feedback; "Model": the assistant's model (components/settings/ModelSettings). The footer
// shows the version and the community link. The time-out and the opt-out are read from storage when the
// dialog is first built and written back by the dialog at once.
import { MonitorIcon, MoonIcon, SunIcon } from "lucide-react";
import { useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from "react";
import { isTheme, useTheme } from "@/components/ThemeProvider";
import { FeedbackForm } from "@/components/settings/FeedbackForm";
import { ModelSettings } from "@/components/settings/ModelSettings";
import {
  communityURL,
  TIMEOUT_PRESETS,
  timeoutChoice,
  timeoutLabel,
  VERSION_BEFORE_ANSWER,
  type SettingsTab,
} from "@/components/settings/settingsRules";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { Switch } from "@/components/ui/switch";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { isAnalyticsOptedOut, setAnalyticsOptOut } from "@/lib/analytics";
import { getAppInfo, getQueryTimeout, openExternalURL, setQueryTimeout } from "@/lib/bridge";
import { cn } from "@/lib/utils";

export interface SettingsProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  // The section shown when the dialog opens ("general" unless a screen asked for another).
  section?: SettingsTab;
}

const TABS: { id: SettingsTab; label: string }[] = [
  { id: "general", label: "General" },
  { id: "model", label: "Model" },
];

export function Settings({ open, onOpenChange, section = "general" }: SettingsProps) {
  const [timeout, setTimeoutState] = useState(getQueryTimeout);
  const [optedOut, setOptedOut] = useState(isAnalyticsOptedOut);
  const [tab, setTab] = useState<SettingsTab>(section);
  const [version, setVersion] = useState(VERSION_BEFORE_ANSWER);
  // The Model section asks the backend for its settings only once it has been shown in this opening.
  const [modelShown, setModelShown] = useState(section === "model");

  // Each opening starts on the asked section and asks for the version again.
  useEffect(() => {
    if (!open) return;
    setTab(section);
    setModelShown(section === "model");
    let current = true;
    void getAppInfo().then((info) => {
      if (current) setVersion(info.version);
    });
    return () => {
      current = false;
    };
  }, [open, section]);

  const chooseTimeout = (seconds: number) => {
    setQueryTimeout(seconds);
    setTimeoutState(seconds);
  };

  const toggleAnalytics = (enabled: boolean) => {
    setAnalyticsOptOut(!enabled);
    setOptedOut(!enabled);
  };

  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="flex max-h-[min(90vh,760px)] max-w-[480px] flex-col gap-0 p-0">
        <div className="shrink-0 px-6 pt-5">
          <DialogTitle>Settings</DialogTitle>
          <DialogDescription className="sr-only">Configure preferences</DialogDescription>
          <Tabs
            value={tab}
            onChange={(next) => {
              setTab(next);
              if (next === "model") setModelShown(true);
            }}
          />
        </div>
        <div className="min-h-0 flex-1 overflow-y-auto px-6 pt-5">
          <TabPanel id="general" current={tab} className="pb-5">
            <GeneralSettings timeout={timeout} onTimeout={chooseTimeout} optedOut={optedOut} onAnalytics={toggleAnalytics} />
          </TabPanel>
          <TabPanel id="model" current={tab}>
            {(modelShown || tab === "model") && <ModelSettings />}
          </TabPanel>
        </div>
        <SettingsFooter version={version} />
      </DialogContent>
    </Dialog>
  );
}

const tabId = (id: SettingsTab) => `settings-tab-${id}`;
const panelId = (id: SettingsTab) => `settings-panel-${id}`;

// The section switch: a tab list moved through with the arrow keys, Home and End.
function Tabs({ value, onChange }: { value: SettingsTab; onChange: (tab: SettingsTab) => void }) {
  const refs = useRef<Partial<Record<SettingsTab, HTMLButtonElement | null>>>({});
  const onKeyDown = (e: KeyboardEvent) => {
    const index = TABS.findIndex((t) => t.id === value);
    let next = -1;
    if (e.key === "ArrowRight") next = (index + 1) % TABS.length;
    else if (e.key === "ArrowLeft") next = (index - 1 + TABS.length) % TABS.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = TABS.length - 1;
    if (next < 0) return;
    e.preventDefault();
    const id = TABS[next]!.id;
    onChange(id);
    refs.current[id]?.focus();
  };
  return (
    <div role="tablist" aria-label="Settings sections" className="mt-3 flex gap-4 border-b border-border" onKeyDown={onKeyDown}>
      {TABS.map((t) => (
        <button
          key={t.id}
          ref={(el) => {
            refs.current[t.id] = el;
          }}
          type="button"
          role="tab"
          id={tabId(t.id)}
          aria-selected={value === t.id}
          aria-controls={panelId(t.id)}
          tabIndex={value === t.id ? 0 : -1}
          onClick={() => onChange(t.id)}
          className={cn(
            "-mb-px border-b-2 px-0.5 pb-2 text-[13px] font-medium outline-none transition-colors focus-visible:text-foreground",
            value === t.id ? "border-foreground text-foreground" : "border-transparent text-muted-foreground hover:text-foreground",
          )}
        >
          {t.label}
        </button>
      ))}
    </div>
  );
}

// Both panels stay mounted while the dialog is open, so a feedback draft or a typed key survives switching.
function TabPanel({ id, current, className, children }: { id: SettingsTab; current: SettingsTab; className?: string; children: ReactNode }) {
  return (
    <div role="tabpanel" id={panelId(id)} aria-labelledby={tabId(id)} hidden={current !== id} className={className}>
      {children}
    </div>
  );
}

function GeneralSettings({
  timeout,
  onTimeout,
  optedOut,
  onAnalytics,
}: {
  timeout: number;
  onTimeout: (seconds: number) => void;
  optedOut: boolean;
  onAnalytics: (enabled: boolean) => void;
}) {
  const { theme, setTheme } = useTheme();
  const ids = { theme: useId(), timeout: useId(), timeoutHint: useId(), analytics: useId(), analyticsHint: useId(), feedback: useId() };
  return (
    <div className="flex flex-col gap-6">
      <Section title="Appearance">
        <Row label="Theme" labelId={ids.theme}>
          <ToggleGroup type="single" aria-labelledby={ids.theme} value={theme} onValueChange={(value) => isTheme(value) && setTheme(value)}>
            <ToggleGroupItem value="light">
              <SunIcon className="size-3.5" aria-hidden /> Light
            </ToggleGroupItem>
            <ToggleGroupItem value="dark">
              <MoonIcon className="size-3.5" aria-hidden /> Dark
            </ToggleGroupItem>
            <ToggleGroupItem value="system">
              <MonitorIcon className="size-3.5" aria-hidden /> System
            </ToggleGroupItem>
          </ToggleGroup>
        </Row>
      </Section>

      <Section title="Queries">
        <Row label="Query Timeout" labelId={ids.timeout} hint="Cancel queries that run longer than this" hintId={ids.timeoutHint} stacked>
          <ToggleGroup
            type="single"
            className="w-full"
            aria-labelledby={ids.timeout}
            aria-describedby={ids.timeoutHint}
            value={timeoutChoice(timeout)}
            onValueChange={(value) => value && onTimeout(Number(value))}
          >
            {TIMEOUT_PRESETS.map((seconds) => (
              <ToggleGroupItem key={seconds} value={String(seconds)} className="px-2 font-mono text-xs">
                {timeoutLabel(seconds)}
              </ToggleGroupItem>
            ))}
          </ToggleGroup>
        </Row>
      </Section>

      <Section title="Privacy">
        <Row label="Analytics & Crash Reporting" labelId={ids.analytics} hint="Help improve Talvin by sharing anonymous usage data" hintId={ids.analyticsHint}>
          <Switch aria-labelledby={ids.analytics} aria-describedby={ids.analyticsHint} checked={!optedOut} onCheckedChange={onAnalytics} />
        </Row>
      </Section>

      <Section title="Feedback" titleId={ids.feedback}>
        <FeedbackForm labelledBy={ids.feedback} />
      </Section>
    </div>
  );
}

function Section({ title, titleId, children }: { title: string; titleId?: string; children: ReactNode }) {
  return (
    <section className="flex flex-col gap-3" aria-labelledby={titleId}>
      <h3 id={titleId} className="text-[11px] font-semibold tracking-wider text-muted-foreground uppercase">
        {title}
      </h3>
      {children}
    </section>
  );
}

function Row({
  label,
  labelId,
  hint,
  hintId,
  stacked = false,
  children,
}: {
  label: string;
  labelId: string;
  hint?: string;
  hintId?: string;
  stacked?: boolean;
  children: ReactNode;
}) {
  return (
    <div className={cn("flex gap-3", stacked ? "flex-col" : "items-center justify-between")}>
      <div className="min-w-0">
        <div id={labelId} className="text-[13px] font-medium">
          {label}
        </div>
        {hint && (
          <p id={hintId} className="mt-0.5 text-xs text-muted-foreground">
            {hint}
          </p>
        )}
      </div>
      {children}
    </div>
  );
}

function SettingsFooter({ version }: { version: string }) {
  const url = communityURL();
  const link = /^https?:\/\//i.test(url) ? url : "";
  return (
    <div className="flex shrink-0 items-center justify-between gap-3 border-t border-border px-6 py-3 text-xs text-muted-foreground">
      <span className="select-none">Talvin {version}</span>
      {link && (
        <a
          href={link}
          target="_blank"
          rel="noopener noreferrer"
          className="font-medium text-highlight underline-offset-4 hover:underline focus-visible:underline focus-visible:outline-none"
          onClick={(e) => {
            e.preventDefault();
            openExternalURL(link);
          }}
        >
          Join our Discord
        </a>
      )}
    </div>
  );
}
