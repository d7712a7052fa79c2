import type { BindingDiagnostics } from "@/lib/runtime";

// Shown instead of the application when the backend's bindings did not load.
export function InitError({ diagnostics }: { diagnostics: BindingDiagnostics }) {
  return (
    <div className="flex h-full items-center justify-center p-6">
      <div role="alert" className="w-full max-w-lg rounded-xl border border-destructive/30 bg-card p-6 shadow-sm">
        <h1 className="text-base font-semibold text-destructive">⚠️ Initialization Error</h1>
        <p className="mt-2 text-[13px] text-muted-foreground">
          The backend bindings did not load, so Talvin cannot start. See the developer console for details.
        </p>
        <pre className="mt-4 overflow-x-auto rounded-lg bg-muted p-3 font-mono text-xs leading-relaxed">{JSON.stringify(diagnostics, null, 2)}</pre>
      </div>
    </div>
  );
}
