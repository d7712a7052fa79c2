import { lazy, Suspense, useCallback, useEffect, useState } from "react";
import { ConnectionForm } from "@/components/connections/ConnectionForm";
import { ErrorBoundary } from "@/components/ErrorBoundary";
import { Settings } from "@/components/Settings";
import { onOpenSettingsRequest, type SettingsSection } from "@/lib/settingsNav";
import type { SettingsTab } from "@/components/settings/settingsRules";
import { ThemeProvider } from "@/components/ThemeProvider";
import { Toaster } from "@/components/ui/toaster";
import { TooltipProvider } from "@/components/ui/tooltip";
import { useConnections } from "@/hooks/useConnections";
import { useUpdateNotifications } from "@/hooks/useUpdateNotifications";
import { track } from "@/lib/analytics";
import { onEvent, quitApp } from "@/lib/bridge";
import type { Connection, ConnectionInput } from "@/lib/types";
import { Spinner } from "@/components/ui/spinner";
import { ConnectionsPage } from "@/pages/ConnectionsPage";

// The workspace loads on first use, so the first screen's script stays small.
const DatabasePage = lazy(() => import("@/pages/DatabasePage").then((m) => ({ default: m.DatabasePage })));

function WorkspaceLoading() {
  return (
    <div className="flex h-full items-center justify-center gap-2 text-sm text-muted-foreground" role="status">
      <Spinner />
      Opening workspace…
    </div>
  );
}

export default function App() {
  return (
    <ThemeProvider>
      <TooltipProvider delayDuration={400} skipDelayDuration={200}>
        <ErrorBoundary>
          <Screens />
        </ErrorBoundary>
        <Toaster />
      </TooltipProvider>
    </ThemeProvider>
  );
}

// The switch between the connections screen and the workspace, with the dialogs that lie above both.
function Screens() {
  const { connections, loading, handleSave, handleDelete } = useConnections();
  const [openConnection, setOpenConnection] = useState<Connection | null>(null);
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsSection, setSettingsSection] = useState<SettingsTab>("general");
  const [formOpen, setFormOpen] = useState(false);
  const [editing, setEditing] = useState<Connection | null>(null);

  // Every way of opening Settings comes here; a screen may ask for a section (the chat's "no model" error
  // asks for the Model section).
  const openSettings = useCallback((section?: SettingsSection) => {
    track("settings_opened");
    setSettingsSection(section ?? "general");
    setSettingsOpen(true);
  }, []);

  const openGeneralSettings = useCallback(() => openSettings(), [openSettings]);

  useUpdateNotifications();

  // Command+Q (not Control) quits through the shell.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.metaKey && !e.ctrlKey && e.key.toLowerCase() === "q") {
        e.preventDefault();
        quitApp();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => onEvent("open-settings", openGeneralSettings), [openGeneralSettings]);
  useEffect(() => onOpenSettingsRequest((section) => openSettings(section)), [openSettings]);

  const connect = useCallback((connection: Connection) => {
    track("connection_connected", { db_type: connection.type });
    setOpenConnection(connection);
  }, []);

  const selectConnection = useCallback(
    (id: number) => {
      const found = connections.find((c) => c.id === id);
      if (found) setOpenConnection(found);
    },
    [connections],
  );

  const add = useCallback(() => {
    setEditing(null);
    setFormOpen(true);
  }, []);

  const edit = useCallback((connection: Connection) => {
    setEditing(connection);
    setFormOpen(true);
  }, []);

  const remove = useCallback(
    async (connection: Connection) => {
      const wasOpen = await handleDelete(connection, openConnection?.id);
      if (wasOpen) setOpenConnection(null);
    },
    [handleDelete, openConnection],
  );

  const save = useCallback((input: ConnectionInput) => handleSave(input, editing?.id), [handleSave, editing]);

  return (
    <>
      {openConnection ? (
        <Suspense fallback={<WorkspaceLoading />}>
          <DatabasePage
            connection={openConnection}
            connections={connections}
            onSelectConnection={selectConnection}
            onAddConnection={add}
            onBack={() => setOpenConnection(null)}
            onOpenSettings={openGeneralSettings}
          />
        </Suspense>
      ) : (
        <ConnectionsPage
          connections={connections}
          loading={loading}
          onConnect={connect}
          onAdd={add}
          onEdit={edit}
          onDelete={remove}
          onOpenSettings={openGeneralSettings}
        />
      )}
      <ConnectionForm open={formOpen} onOpenChange={setFormOpen} onSave={save} connection={editing} />
      <Settings open={settingsOpen} onOpenChange={setSettingsOpen} section={settingsSection} />
    </>
  );
}
