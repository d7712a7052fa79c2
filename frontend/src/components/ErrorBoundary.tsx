import { Component, type ErrorInfo, type ReactNode } from "react";
import { reportUiError } from "@/lib/crashReports";

// Catches a drawing failure below it and shows a calm message instead of a blank window.
export class ErrorBoundary extends Component<{ children: ReactNode }, { failed: boolean }> {
  state = { failed: false };

  static getDerivedStateFromError() {
    return { failed: true };
  }

  componentDidCatch(error: Error, info: ErrorInfo) {
    console.error("[ErrorBoundary] drawing failed:", error, info.componentStack);
    reportUiError(error, info.componentStack);
  }

  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div role="alert" className="flex h-full flex-col items-center justify-center gap-2 p-6 text-center">
        <h1 className="text-base font-semibold">Something went wrong.</h1>
        <p className="text-[13px] text-muted-foreground">The error has been reported. Please restart the app.</p>
      </div>
    );
  }
}
