import { useEffect, useState } from "react";
import { getAppInfo } from "@/lib/bridge";

// The program's version text; empty until GetAppInfo has answered ("2.0.0" when it fails).
export function useAppVersion(): string {
  const [version, setVersion] = useState("");
  useEffect(() => {
    let cancelled = false;
    getAppInfo().then((info) => {
      if (!cancelled) setVersion(info.version);
    });
    return () => {
      cancelled = true;
    };
  }, []);
  return version;
}
