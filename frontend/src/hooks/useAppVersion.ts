import { useEffect, useState } from "react";
import { appInfoOnce } from "@/lib/firstRequests";

// The program's version text; empty until GetAppInfo has answered ("2.0.0" when it fails).
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let cancelled = false;
    void appInfoOnce().then((info) => {
      if (!cancelled) setVersion(info.version);
    });
    return () => {
      cancelled = true;
    };
  }, []);
  return version;
}
