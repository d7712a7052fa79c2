import { useCallback, useEffect, useRef, useState } from "react";
import { closeSession, createSession, errorText } from "@/lib/bridge";

export type SessionStatus = "connecting" | "connected" | "error" | "disconnected";

function closeQuietly(id: string) {
  closeSession(id).catch((err: unknown) => console.warn("[useSession] CloseSession failed:", err));
}

// The database session of the open workspace. A session whose creation completes after the workspace was
// left, the connection changed or a newer attempt began is closed at once; leaving closes the held session
// unless the user disconnected.
export function useSession(connectionId: number) {
  const [sessionId, setSessionId] = useState<string | null>(null);
  const [status, setStatus] = useState<SessionStatus>("connecting");
  const [error, setError] = useState<string | null>(null);
  const held = useRef<string | null>(null);
  // Bumped by every new attempt and by leaving: an answer for an older attempt is late.
  const attempt = useRef(0);
  const disconnected = useRef(false);

  const open = useCallback(() => {
    const mine = ++attempt.current;
    setStatus("connecting");
    setError(null);
    createSession(connectionId).then(
      (id) => {
        if (mine !== attempt.current) {
          closeQuietly(id);
          return;
        }
        held.current = id;
        setSessionId(id);
        setStatus("connected");
      },
      (err: unknown) => {
        if (mine !== attempt.current) return;
        setError(errorText(err) || "Failed to create session");
        setStatus("error");
      },
    );
  }, [connectionId]);

  const release = useCallback(() => {
    const id = held.current;
    held.current = null;
    if (id) closeQuietly(id);
  }, []);

  useEffect(() => {
    disconnected.current = false;
    setSessionId(null);
    open();
    return () => {
      attempt.current++;
      if (!disconnected.current) release();
      else held.current = null;
    };
  }, [open, release]);

  const reconnect = useCallback(() => {
    release();
    disconnected.current = false;
    setSessionId(null);
    open();
  }, [open, release]);

  const disconnect = useCallback(() => {
    attempt.current++;
    release();
    disconnected.current = true;
    setSessionId(null);
    setStatus("disconnected");
    setError(null);
  }, [release]);

  return { sessionId, status, error, reconnect, disconnect };
}
