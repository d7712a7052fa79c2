import { useCallback, useEffect, useRef, useState } from "react";
import { track } from "@/lib/analytics";
import { createConnection, deleteConnection, listConnections, updateConnection } from "@/lib/bridge";
import { takeFirstConnections } from "@/lib/firstRequests";
import type { Connection, ConnectionInput } from "@/lib/types";

// The saved connections and the actions on them. The list loads on mount (the first mount takes the list the
// page asked for at its start); every change reloads it.
export function useConnections() {
  const [connections, setConnections] = useState<Connection[]>([]);
  const [loading, setLoading] = useState(true);
  const mounted = useRef(true);

  const show = useCallback(async (list: Promise<Connection[]>) => {
    const loaded = await list;
    if (mounted.current) setConnections(loaded);
  }, []);
  const loadConnections = useCallback(() => show(listConnections()), [show]);

  useEffect(() => {
    mounted.current = true;
    setLoading(true);
    show(takeFirstConnections()).finally(() => {
      if (mounted.current) setLoading(false);
    });
    return () => {
      mounted.current = false;
    };
  }, [show]);

  // Saves a new connection, or the edited one with `id`. A failure propagates to the caller (the form shows
  // it and stays open); the list is reloaded in every case.
  const handleSave = useCallback(
    async (input: ConnectionInput, id?: number) => {
      try {
        if (id !== undefined) {
          await updateConnection(id, input);
        } else {
          await createConnection(input);
          track("connection_created", { db_type: input.type });
        }
      } finally {
        await loadConnections();
      }
    },
    [loadConnections],
  );

  // Deletes a connection; tells whether it was the open one.
  const handleDelete = useCallback(
    async (connection: Connection, openConnectionId?: number) => {
      await deleteConnection(connection.id);
      track("connection_deleted");
      await loadConnections();
      return connection.id === openConnectionId;
    },
    [loadConnections],
  );

  return { connections, loading, loadConnections, handleSave, handleDelete };
}
