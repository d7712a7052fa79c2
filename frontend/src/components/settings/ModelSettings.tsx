// The Model section of Settings: which model the assistant talks to (provider, base URL, model, API key),
// a one-token test of what the form holds, saving, removing the stored key, the environment variables that
// take precedence, and the model chats use now. The stored key is never shown: the backend only says
// whether one is stored.
import { AlertCircleIcon, CheckCircle2Icon, KeyRoundIcon, LockIcon, SparklesIcon } from "lucide-react";
import { useCallback, useEffect, useId, useRef, useState, type FormEvent, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Spinner } from "@/components/ui/spinner";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { errorText, getModelSettings, saveModelSettings, testModelSettings } from "@/lib/bridge";
import type { ModelSettings as ModelSettingsRecord, ModelSettingsField } from "@/lib/types";
import { cn } from "@/lib/utils";
import {
  baseUrlProblem,
  clearKeyInput,
  describeActiveModel,
  formFromSettings,
  inputFromForm,
  isProvider,
  overrideOf,
  PROVIDER_DEFAULTS,
  PROVIDERS,
  type ModelForm,
} from "./modelRules";

type Busy = "save" | "test" | "clear" | null;
type Outcome =
  | { kind: "tested"; model: string; answer: string }
  | { kind: "saved" }
  | { kind: "cleared" }
  | { kind: "error"; text: string }
  | null;

const EMPTY_FORM: ModelForm = { provider: "openai", baseUrl: "", model: "", apiKey: "" };

export function ModelSettings() {
  const [settings, setSettings] = useState<ModelSettingsRecord | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [form, setForm] = useState<ModelForm>(EMPTY_FORM);
  const [busy, setBusy] = useState<Busy>(null);
  const [outcome, setOutcome] = useState<Outcome>(null);
  // Answers that arrive after the dialog has closed are dropped.
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const load = useCallback(async (resetForm: boolean) => {
    try {
      const loaded = await getModelSettings();
      if (!alive.current) return;
      setSettings(loaded);
      setLoadError(null);
      if (resetForm) setForm(formFromSettings(loaded));
    } catch (err) {
      if (!alive.current) return;
      console.warn("[Settings] GetModelSettings failed:", err);
      setLoadError(errorText(err) || "The model settings could not be read.");
    }
  }, []);

  useEffect(() => {
    void load(true);
  }, [load]);

  const change = (patch: Partial<ModelForm>) => {
    setForm((f) => ({ ...f, ...patch }));
    setOutcome((o) => (o?.kind === "error" ? o : null));
  };

  const urlProblem = baseUrlProblem(form.baseUrl);

  const run = async (kind: Exclude<Busy, null>, action: () => Promise<Outcome>) => {
    setBusy(kind);
    setOutcome(null);
    try {
      const result = await action();
      if (alive.current) setOutcome(result);
    } catch (err) {
      if (alive.current) setOutcome({ kind: "error", text: errorText(err) || "The model settings could not be saved." });
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const save = (e?: FormEvent) => {
    e?.preventDefault();
    if (busy || urlProblem) return;
    void run("save", async () => {
      await saveModelSettings(inputFromForm(form));
      if (alive.current) setForm((f) => ({ ...f, apiKey: "" }));
      await load(false);
      return { kind: "saved" };
    });
  };

  const test = () => {
    if (busy || urlProblem) return;
    void run("test", async () => {
      const result = await testModelSettings(inputFromForm(form));
      return { kind: "tested", model: result.model, answer: result.answer };
    });
  };

  const clearKey = () => {
    if (busy || !settings) return;
    void run("clear", async () => {
      await saveModelSettings(clearKeyInput(settings));
      await load(false);
      return { kind: "cleared" };
    });
  };

  const providerLabelId = useId();
  const defaults = PROVIDER_DEFAULTS[form.provider];

  return (
    <form className="flex flex-col gap-4" onSubmit={save} aria-label="Model settings" noValidate>
      <ActiveModelCard settings={settings} loadError={loadError} />

      <Field>
        <FieldLabel settings={settings} field="provider">
          <Label id={providerLabelId}>Provider</Label>
        </FieldLabel>
        <ToggleGroup
          type="single"
          className="w-full"
          aria-labelledby={providerLabelId}
          value={form.provider}
          onValueChange={(value) => isProvider(value) && change({ provider: value })}
        >
          {PROVIDERS.map((p) => (
            <ToggleGroupItem key={p.value} value={p.value}>
              {p.label}
            </ToggleGroupItem>
          ))}
        </ToggleGroup>
      </Field>

      <TextField
        label="Base URL"
        field="baseUrl"
        settings={settings}
        value={form.baseUrl}
        placeholder={defaults.baseUrl}
        problem={urlProblem}
        hint={form.provider === "openai" ? "Empty for OpenAI; a local server's address, e.g. http://127.0.0.1:11434/v1" : "Empty for Anthropic's own address."}
        onChange={(baseUrl) => change({ baseUrl })}
      />

      <TextField
        label="Model"
        field="model"
        settings={settings}
        value={form.model}
        placeholder={defaults.model}
        hint={form.provider === "openai" ? `Empty: ${defaults.model} on OpenAI, else the server's first model.` : `Empty: ${defaults.model}.`}
        onChange={(model) => change({ model })}
      />

      <TextField
        label="API Key"
        field="apiKey"
        settings={settings}
        secret
        value={form.apiKey}
        placeholder={settings?.hasApiKey ? "A key is stored; type a new one to replace it" : "Not set"}
        hint="Stored encrypted; never shown again. Local servers need none."
        onChange={(apiKey) => change({ apiKey })}
        beside={
          settings?.hasApiKey && (
            <Button variant="ghost" size="xs" className="-my-1 -mr-2 text-muted-foreground" disabled={busy !== null} onClick={clearKey}>
              {busy === "clear" ? <Spinner className="size-3" /> : <KeyRoundIcon className="size-3" aria-hidden />}
              Remove stored key
            </Button>
          )
        }
      />

      <Outcome outcome={outcome} />

      {/* The actions stay in view at the bottom of the scrolling dialog. */}
      <div className="sticky bottom-0 -mx-6 flex items-center justify-end gap-2 border-t border-border bg-card px-6 py-3">
        <Button variant="outline" size="sm" disabled={busy !== null || urlProblem !== null} onClick={test}>
          {busy === "test" ? <Spinner className="size-3.5" /> : <SparklesIcon className="size-3.5" aria-hidden />}
          {busy === "test" ? "Testing…" : "Test"}
        </Button>
        <Button type="submit" size="sm" disabled={busy !== null || urlProblem !== null}>
          {busy === "save" && <Spinner className="size-3.5" />}
          {busy === "save" ? "Saving…" : "Save"}
        </Button>
      </div>
    </form>
  );
}

function Field({ children }: { children: ReactNode }) {
  return <div className="flex flex-col gap-1.5">{children}</div>;
}

// A one-line field of the form: its label (with the overriding variable), the input, and its hint or problem.
function TextField({
  label,
  field,
  settings,
  value,
  placeholder,
  hint,
  problem = null,
  secret = false,
  beside,
  onChange,
}: {
  label: string;
  field: ModelSettingsField;
  settings: ModelSettingsRecord | null;
  value: string;
  placeholder: string;
  hint: string;
  problem?: string | null;
  secret?: boolean;
  beside?: ReactNode;
  onChange: (value: string) => void;
}) {
  const id = useId();
  const hintId = useId();
  return (
    <Field>
      <FieldLabel settings={settings} field={field}>
        <Label htmlFor={id}>{label}</Label>
      </FieldLabel>
      <Input
        id={id}
        type={secret ? "password" : "text"}
        className="font-mono text-[13px]"
        placeholder={placeholder}
        value={value}
        invalid={problem !== null}
        aria-describedby={hintId}
        onChange={(e) => onChange(e.target.value)}
      />
      <div className="flex items-start justify-between gap-2">
        <Hint id={hintId} problem={problem}>
          {hint}
        </Hint>
        {beside}
      </div>
    </Field>
  );
}

function Hint({ id, problem, children }: { id: string; problem?: string | null; children: ReactNode }) {
  return (
    <p id={id} className={cn("text-xs", problem ? "text-destructive" : "text-muted-foreground")}>
      {problem ?? children}
    </p>
  );
}

// A field's label, with the environment variable that overrides it when one is set: the stored value is
// kept but does not apply while the variable is set.
function FieldLabel({ settings, field, children }: { settings: ModelSettingsRecord | null; field: ModelSettingsField; children: ReactNode }) {
  const variable = overrideOf(settings, field);
  return (
    <div className="flex min-h-4 items-center justify-between gap-2">
      {children}
      {variable && (
        <span
          className="flex items-center gap-1 text-[11px] text-amber-700 dark:text-amber-400"
          title="Set in the environment, which takes precedence over this field"
        >
          <LockIcon className="size-3 shrink-0" aria-hidden />
          Overridden by <code className="font-mono">{variable}</code>
        </span>
      )}
    </div>
  );
}

function ActiveModelCard({ settings, loadError }: { settings: ModelSettingsRecord | null; loadError: string | null }) {
  let body: ReactNode;
  if (loadError) {
    body = <p className="text-destructive">{loadError}</p>;
  } else if (!settings) {
    body = (
      <p className="flex items-center gap-2 text-muted-foreground">
        <Spinner className="size-3.5" /> Reading the model settings…
      </p>
    );
  } else if (settings.relay === "external") {
    body = (
      <p className="text-muted-foreground">
        Chats go to the relay named by <code className="font-mono">TALVIN_PROXY_URL</code>, which chooses the model. These settings apply
        when it is unset.
      </p>
    );
  } else if (settings.active) {
    const d = describeActiveModel(settings.active);
    body = (
      <>
        <p>
          <span className="text-muted-foreground">In use: </span>
          <span className="font-mono font-medium">{d.model}</span>
          <span className="text-muted-foreground"> ({d.source})</span>
        </p>
        <p className="mt-0.5 truncate font-mono text-xs text-muted-foreground" title={d.detail}>
          {d.detail}
        </p>
      </>
    );
  } else {
    body = (
      <p className="text-muted-foreground">
        No model is configured here or in the environment. Chats use Ollama when it runs on this computer; otherwise choose a provider
        below.
      </p>
    );
  }
  return (
    <section aria-label="Model in use" className="rounded-lg border border-border bg-muted/40 px-3 py-2.5 text-[13px]">
      {body}
    </section>
  );
}

function Outcome({ outcome }: { outcome: Outcome }) {
  // A result may appear below the fold of the scrolling dialog: bring it into view.
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (outcome) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [outcome]);
  return (
    <div ref={ref} role="status" aria-live="polite" className="scroll-mb-16 empty:hidden">
      {outcome?.kind === "error" && (
        <p className="flex items-start gap-2 rounded-md border border-destructive/30 bg-destructive/5 px-3 py-2 text-[13px] text-destructive">
          <AlertCircleIcon className="mt-0.5 size-3.5 shrink-0" aria-hidden />
          <span className="min-w-0 break-words">{outcome.text}</span>
        </p>
      )}
      {outcome && outcome.kind !== "error" && (
        <p className="flex items-start gap-2 rounded-md border border-emerald-600/30 bg-emerald-600/5 px-3 py-2 text-[13px] text-emerald-700 dark:text-emerald-400">
          <CheckCircle2Icon className="mt-0.5 size-3.5 shrink-0" aria-hidden />
          <span className="min-w-0 break-words">
            {outcome.kind === "tested" && (
              <>
                <span className="font-mono">{outcome.model || "The model"}</span> answered
                {outcome.answer.trim() ? <>: “{outcome.answer.trim()}”</> : " (an empty answer)"}
              </>
            )}
            {outcome.kind === "saved" && "Saved. New chats use these settings."}
            {outcome.kind === "cleared" && "The stored API key was removed."}
          </span>
        </p>
      )}
    </div>
  );
}
