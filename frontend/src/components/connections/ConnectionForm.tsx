import { AlertCircleIcon, CheckCircle2Icon, CheckIcon, EyeIcon, EyeOffIcon, FolderOpenIcon, PlugZapIcon } from "lucide-react";
import { useEffect, useId, useMemo, useState, type ReactNode } from "react";
import { Button } from "@/components/ui/button";
import { Dialog, DialogContent, DialogDescription, DialogTitle } from "@/components/ui/dialog";
import { Input } from "@/components/ui/input";
import { Label } from "@/components/ui/label";
import { Spinner } from "@/components/ui/spinner";
import { toast } from "@/components/ui/toaster";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";
import { browseForSQLiteFile, errorText, testConnection } from "@/lib/bridge";
import { ENV_CONFIGS, ENV_LABEL_ORDER } from "@/lib/envLabels";
import type { Connection, ConnectionInput, EngineType, TestResult } from "@/lib/types";
import { cn } from "@/lib/utils";
import { EngineIcon } from "./EngineIcon";
import {
  buildRequest,
  chooseEngine,
  ENGINE_OPTIONS,
  formFingerprint,
  initialFormState,
  validateForm,
  type FieldName,
  type FormState,
} from "./formRules";

interface ConnectionFormProps {
  open: boolean;
  onOpenChange: (open: boolean) => void;
  onSave: (input: ConnectionInput) => Promise<void>;
  connection?: Connection | null;
}

// The dialog that creates or edits a connection. Saving needs a successful test of exactly the values in
// the form; a failed save shows the backend's error and keeps the dialog open.
export function ConnectionForm({ open, onOpenChange, onSave, connection }: ConnectionFormProps) {
  const [form, setForm] = useState<FormState>(() => initialFormState(connection));
  const [revealed, setRevealed] = useState(false);
  const [testing, setTesting] = useState(false);
  const [saving, setSaving] = useState(false);
  const [result, setResult] = useState<TestResult | null>(null);
  const [testedFingerprint, setTestedFingerprint] = useState<string | null>(null);
  const [touched, setTouched] = useState<ReadonlySet<FieldName>>(new Set());
  const [saveError, setSaveError] = useState<string | null>(null);

  // Each opening (and a change of the edited connection while open) starts from the opening values.
  useEffect(() => {
    if (!open) return;
    setForm(initialFormState(connection));
    setRevealed(false);
    setTesting(false);
    setSaving(false);
    setResult(null);
    setTestedFingerprint(null);
    setTouched(new Set());
    setSaveError(null);
  }, [open, connection]);

  const errors = useMemo(() => validateForm(form), [form]);
  const valid = Object.keys(errors).length === 0;
  const fingerprint = formFingerprint(form);

  // A change of a tested value takes the success (or later failure) away.
  useEffect(() => {
    if (testedFingerprint !== null && fingerprint !== testedFingerprint) setResult(null);
  }, [fingerprint, testedFingerprint]);

  const editing = Boolean(connection);
  const canTest = valid && !testing && !saving;
  const canSave = valid && result?.success === true && !saving && !testing;

  const touch = (field: FieldName) =>
    setTouched((prev) => {
      if (prev.has(field)) return prev;
      const next = new Set(prev);
      next.add(field);
      return next;
    });

  const update = <K extends keyof FormState>(key: K, value: FormState[K]) => {
    setForm((prev) => ({ ...prev, [key]: value }));
    setSaveError(null);
    if (key === "name" || key === "database" || key === "connectionString" || key === "host") touch(key as FieldName);
  };

  async function runTest() {
    if (!canTest) return;
    setTesting(true);
    setResult(null);
    setSaveError(null);
    const tested = form;
    const outcome = await testConnection(buildRequest(tested));
    setResult(outcome);
    if (outcome.success) setTestedFingerprint(formFingerprint(tested));
    setTesting(false);
  }

  async function save() {
    if (!canSave) return;
    setSaving(true);
    setSaveError(null);
    try {
      await onSave(buildRequest(form));
      onOpenChange(false);
    } catch (err) {
      setSaveError(errorText(err) || "The connection could not be saved");
    } finally {
      setSaving(false);
    }
  }

  async function browse() {
    try {
      const path = await browseForSQLiteFile();
      if (path) {
        setForm((prev) => ({ ...prev, database: path }));
        touch("database");
      }
    } catch (err) {
      toast.error(errorText(err) || "The file dialog could not be opened");
    }
  }

  const fieldError = (field: FieldName) => (touched.has(field) ? errors[field] : undefined);

  return (
    <Dialog open={open} onOpenChange={(next) => !saving && onOpenChange(next)}>
      <DialogContent className="flex max-h-[calc(100vh-2rem)] max-w-[520px] flex-col gap-0 p-0">
        <form
          className="flex min-h-0 flex-1 flex-col"
          noValidate
          onSubmit={(e) => {
            e.preventDefault();
            if (canSave) void save();
            else if (canTest) void runTest();
          }}
        >
          <div className="flex shrink-0 items-start gap-3 border-b border-border px-6 pt-5 pb-4">
            <div className="flex size-9 shrink-0 items-center justify-center rounded-lg border border-border bg-muted text-foreground">
              <EngineIcon type={form.type} className="size-[18px]" />
            </div>
            <div className="min-w-0 pr-6">
              <DialogTitle>{editing ? "Edit Connection" : "New Connection"}</DialogTitle>
              <DialogDescription className="mt-0.5">
                {editing ? "Update your database connection settings" : "Configure a new database connection"}
              </DialogDescription>
            </div>
          </div>

          <div className="flex max-h-[65vh] min-h-0 shrink flex-col gap-4 overflow-y-auto px-6 py-5">
            <Field label="Connection Name" required error={fieldError("name")}>
              {(ids) => (
                <Input
                  {...ids}
                  value={form.name}
                  placeholder="e.g. Production DB"
                  onChange={(e) => update("name", e.target.value)}
                  onBlur={() => touch("name")}
                />
              )}
            </Field>

            <FieldGroup label="Environment">
              <div className="flex flex-wrap gap-1.5">
                {ENV_LABEL_ORDER.map((key) => {
                  const config = ENV_CONFIGS[key];
                  const chosen = form.envLabel === key;
                  return (
                    <button
                      key={key}
                      type="button"
                      aria-pressed={chosen}
                      onClick={() => update("envLabel", chosen ? undefined : key)}
                      className={cn(
                        "inline-flex h-7 items-center gap-1.5 rounded-full border px-3 text-xs font-medium transition-colors",
                        "focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:outline-none",
                        chosen ? "border-transparent" : "border-border text-muted-foreground hover:bg-accent hover:text-foreground",
                      )}
                      style={chosen ? { backgroundColor: config.bg, color: config.color } : undefined}
                    >
                      <span className="size-1.5 rounded-full" style={{ backgroundColor: config.color }} aria-hidden />
                      {config.label}
                    </button>
                  );
                })}
              </div>
            </FieldGroup>

            <FieldGroup label="Database Engine">
              <div className="grid grid-cols-3 gap-2">
                {ENGINE_OPTIONS.map((engine) => {
                  const chosen = form.type === engine.key;
                  return (
                    <button
                      key={engine.key}
                      type="button"
                      aria-pressed={chosen}
                      onClick={() => {
                        setForm((prev) => chooseEngine(prev, engine.key as EngineType));
                        setSaveError(null);
                      }}
                      className={cn(
                        "relative flex flex-col items-center gap-1.5 rounded-lg border px-3 py-2.5 text-xs font-medium transition-colors",
                        "focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:outline-none",
                        chosen
                          ? "border-foreground/70 bg-accent/60 text-foreground dark:border-foreground/50"
                          : "border-border text-muted-foreground hover:border-foreground/25 hover:text-foreground",
                      )}
                    >
                      {chosen && <span className="absolute top-2 right-2 size-1.5 rounded-full bg-highlight" aria-hidden />}
                      <EngineIcon type={engine.key} className="size-5" />
                      {engine.label}
                    </button>
                  );
                })}
              </div>
            </FieldGroup>

            {form.type === "sqlite" ? (
              <Field label="File Path" required error={fieldError("database")} hint="Absolute path to your .db or .sqlite file">
                {(ids) => (
                  <div className="flex gap-2">
                    <Input
                      {...ids}
                      className="font-mono text-[13px]"
                      value={form.database}
                      placeholder="/Users/you/mydata.db"
                      onChange={(e) => update("database", e.target.value)}
                      onBlur={() => touch("database")}
                    />
                    <Button variant="outline" onClick={browse}>
                      <FolderOpenIcon className="size-4" aria-hidden />
                      Browse
                    </Button>
                  </div>
                )}
              </Field>
            ) : (
              <>
                <FieldGroup label="Connection Method">
                  <ToggleGroup
                    type="single"
                    className="w-full"
                    value={form.useConnectionString ? "string" : "host"}
                    onValueChange={(value) => value && update("useConnectionString", value === "string")}
                  >
                    <ToggleGroupItem value="host">Host &amp; Port</ToggleGroupItem>
                    <ToggleGroupItem value="string">Connection String</ToggleGroupItem>
                  </ToggleGroup>
                </FieldGroup>

                {form.useConnectionString ? (
                  <Field label="Connection String" required error={fieldError("connectionString")}>
                    {(ids) => (
                      <SecretInput
                        {...ids}
                        value={form.connectionString}
                        placeholder={`${form.type}://user:password@host:port/database`}
                        revealed={revealed}
                        onToggle={() => setRevealed((r) => !r)}
                        what="connection string"
                        onChange={(value) => update("connectionString", value)}
                        onBlur={() => touch("connectionString")}
                        mono
                      />
                    )}
                  </Field>
                ) : (
                  <>
                    <div className="flex gap-3">
                      <div className="min-w-0 flex-1">
                        <Field label="Host" required error={fieldError("host")}>
                          {(ids) => (
                            <Input
                              {...ids}
                              value={form.host}
                              placeholder="localhost"
                              onChange={(e) => update("host", e.target.value)}
                              onBlur={() => touch("host")}
                            />
                          )}
                        </Field>
                      </div>
                      <div className="w-[100px] shrink-0">
                        <Field label="Port">
                          {(ids) => (
                            <Input
                              {...ids}
                              className="font-mono text-[13px]"
                              inputMode="numeric"
                              value={form.port}
                              placeholder="5432"
                              onChange={(e) => update("port", e.target.value)}
                            />
                          )}
                        </Field>
                      </div>
                    </div>
                    <Field label="Database" required error={fieldError("database")}>
                      {(ids) => (
                        <Input
                          {...ids}
                          value={form.database}
                          placeholder="mydb"
                          onChange={(e) => update("database", e.target.value)}
                          onBlur={() => touch("database")}
                        />
                      )}
                    </Field>
                    <div className="flex gap-3">
                      <div className="min-w-0 flex-1">
                        <Field label="Username">
                          {(ids) => (
                            <Input {...ids} value={form.username} placeholder="postgres" onChange={(e) => update("username", e.target.value)} />
                          )}
                        </Field>
                      </div>
                      <div className="min-w-0 flex-1">
                        <Field label="Password">
                          {(ids) => (
                            <SecretInput
                              {...ids}
                              value={form.password}
                              placeholder="••••••••"
                              revealed={revealed}
                              onToggle={() => setRevealed((r) => !r)}
                              what="password"
                              onChange={(value) => update("password", value)}
                            />
                          )}
                        </Field>
                      </div>
                    </div>
                  </>
                )}
              </>
            )}

          </div>

          {/* The outcome of the last test or save, always in view between the fields and the buttons. */}
          {(result || saveError) && (
            <div className="flex max-h-40 shrink-0 flex-col gap-2 overflow-y-auto border-t border-border px-6 py-3">
              {result && (
                <div
                  role="status"
                  className={cn(
                    "flex items-start gap-2 rounded-lg border px-3 py-2.5 text-[13px] leading-snug",
                    result.success
                      ? "border-emerald-600/25 bg-emerald-600/8 text-emerald-700 dark:text-emerald-400"
                      : "border-destructive/25 bg-destructive/8 text-destructive",
                  )}
                >
                  {result.success ? (
                    <CheckCircle2Icon className="mt-px size-4 shrink-0" aria-hidden />
                  ) : (
                    <AlertCircleIcon className="mt-px size-4 shrink-0" aria-hidden />
                  )}
                  <span className="min-w-0 break-words">
                    {result.success ? "Connection successful — ready to save" : result.error || "Connection test failed"}
                  </span>
                </div>
              )}
              {saveError && (
                <div
                  role="alert"
                  className="flex items-start gap-2 rounded-lg border border-destructive/25 bg-destructive/8 px-3 py-2.5 text-[13px] leading-snug text-destructive"
                >
                  <AlertCircleIcon className="mt-px size-4 shrink-0" aria-hidden />
                  <span className="min-w-0 break-words">{saveError}</span>
                </div>
              )}
            </div>
          )}

          <div className="flex shrink-0 items-center gap-2 border-t border-border px-6 py-4">
            <Button variant="outline" size="sm" disabled={!canTest} onClick={runTest}>
              {testing ? (
                <>
                  <Spinner /> Testing…
                </>
              ) : result?.success ? (
                <>
                  <CheckIcon className="size-4 text-emerald-600 dark:text-emerald-400" aria-hidden /> Test Passed
                </>
              ) : (
                <>
                  <PlugZapIcon className="size-4" aria-hidden /> Test Connection
                </>
              )}
            </Button>
            <div className="flex-1" />
            <Button variant="ghost" size="sm" onClick={() => onOpenChange(false)} disabled={saving}>
              Cancel
            </Button>
            <Button type="submit" size="sm" disabled={!canSave}>
              {saving ? (
                <>
                  <Spinner /> Saving…
                </>
              ) : (
                <>
                  <CheckIcon className="size-4" aria-hidden /> {editing ? "Save Changes" : "Add Connection"}
                </>
              )}
            </Button>
          </div>
        </form>
      </DialogContent>
    </Dialog>
  );
}

interface FieldIds {
  id: string;
  "aria-describedby"?: string;
  "aria-invalid"?: boolean;
  "aria-required"?: boolean;
  invalid?: boolean;
}

// A labelled field with its error (shown once touched) or its hint below.
function Field({
  label,
  required,
  error,
  hint,
  children,
}: {
  label: string;
  required?: boolean;
  error?: string;
  hint?: string;
  children: (ids: FieldIds) => ReactNode;
}) {
  const id = useId();
  const noteId = `${id}-note`;
  const note = error ?? hint;
  return (
    <div className="flex flex-col gap-2">
      <div className="flex items-center gap-0.5">
        <Label htmlFor={id}>{label}</Label>
        {required && (
          <span className="text-[13px] leading-none font-medium text-destructive" aria-hidden>
            *
          </span>
        )}
      </div>
      {children({
        id,
        "aria-describedby": note ? noteId : undefined,
        "aria-required": required || undefined,
        invalid: Boolean(error),
      })}
      {note && (
        <p id={noteId} className={cn("flex items-center gap-1.5 text-xs", error ? "text-destructive" : "text-muted-foreground")}>
          {error && <AlertCircleIcon className="size-3.5 shrink-0" aria-hidden />}
          {note}
        </p>
      )}
    </div>
  );
}

// A group of controls under one visible name.
function FieldGroup({ label, children }: { label: string; children: ReactNode }) {
  const id = useId();
  return (
    <div role="group" aria-labelledby={id} className="flex flex-col gap-2">
      <span id={id} className="text-[13px] leading-none font-medium">
        {label}
      </span>
      {children}
    </div>
  );
}

// A masked field with a button that reveals it.
function SecretInput({
  value,
  onChange,
  onBlur,
  revealed,
  onToggle,
  what,
  mono,
  placeholder,
  ...ids
}: FieldIds & {
  value: string;
  onChange: (value: string) => void;
  onBlur?: () => void;
  revealed: boolean;
  onToggle: () => void;
  what: string;
  mono?: boolean;
  placeholder?: string;
}) {
  return (
    <div className="relative">
      <Input
        {...ids}
        type={revealed ? "text" : "password"}
        className={cn("pr-9", mono && "font-mono text-[13px]")}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        onBlur={onBlur}
        autoComplete="new-password"
      />
      <button
        type="button"
        onClick={onToggle}
        aria-label={revealed ? `Hide ${what}` : `Show ${what}`}
        aria-pressed={revealed}
        className="absolute top-1/2 right-1.5 flex size-6 -translate-y-1/2 items-center justify-center rounded text-muted-foreground transition hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/50 focus-visible:outline-none"
      >
        {revealed ? <EyeOffIcon className="size-3.5" aria-hidden /> : <EyeIcon className="size-3.5" aria-hidden />}
      </button>
    </div>
  );
}
