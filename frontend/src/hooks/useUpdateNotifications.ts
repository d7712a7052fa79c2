// The update notifications App runs once after it starts: ask whether a newer version exists; offer it in a
// toast that stays until the user acts; download and verify it on "Update Now"; offer a restart once it is
// ready; point to a manual download when that fails. Every step sends its analytics event with
// `latest_version`.
import { useEffect } from "react";
import { toast } from "@/components/ui/toaster";
import { track } from "@/lib/analytics";
import { applyUpdate, checkForUpdates, errorText, openExternalURL, prepareUpdate } from "@/lib/bridge";
import type { UpdateInfo } from "@/lib/types";

// The offer and the download have one toast identity each: the download's loading toast turns into the
// restart offer in place.
export const UPDATE_OFFER_TOAST = "talvin-update-offer";
export const UPDATE_DOWNLOAD_TOAST = "talvin-update-download";

// Update toasts stay until the user acts on them; there is no corner close control to skip the choice.
const STAYS = { duration: Number.POSITIVE_INFINITY, closeButton: false } as const;

export function offerUpdate(info: UpdateInfo): void {
  const latest = { latest_version: info.latestVersion };
  track("update_available", latest);
  toast.info(`Talvin ${info.latestVersion} is available`, {
    ...STAYS,
    id: UPDATE_OFFER_TOAST,
    description: "A new version is ready to download.",
    cancel: { label: "Dismiss", onClick: () => track("update_dismissed", latest) },
    action: { label: "Update Now", onClick: () => void downloadUpdate(info) },
  });
}

async function downloadUpdate(info: UpdateInfo): Promise<void> {
  const latest = { latest_version: info.latestVersion };
  track("update_confirmed", latest);
  toast.loading("Downloading update…", { ...STAYS, id: UPDATE_DOWNLOAD_TOAST });
  try {
    await prepareUpdate();
  } catch (err) {
    console.warn("PrepareUpdate failed:", err);
    track("update_download_failed", latest);
    toast.dismiss(UPDATE_DOWNLOAD_TOAST);
    // Stays too, but with the usual close control: downloading by hand is only an offer.
    toast.error("Update failed. Please download manually.", {
      duration: Number.POSITIVE_INFINITY,
      description: errorText(err) || undefined,
      action: info.downloadURL ? { label: "Download", onClick: () => openExternalURL(info.downloadURL) } : undefined,
    });
    return;
  }
  toast.success(`Talvin ${info.latestVersion} ready`, {
    ...STAYS,
    id: UPDATE_DOWNLOAD_TOAST,
    description: "Restart to apply the update.",
    cancel: { label: "Later", onClick: () => track("update_restart_deferred", latest) },
    action: { label: "Restart Now", onClick: () => void restart(info) },
  });
}

async function restart(info: UpdateInfo): Promise<void> {
  track("update_applied", { latest_version: info.latestVersion });
  try {
    await applyUpdate();
  } catch (err) {
    console.error("ApplyUpdate failed:", err);
    toast.error("Failed to restart. Check /tmp/talvin-update.log for details.", { description: errorText(err) || undefined });
  }
}

export function useUpdateNotifications(): void {
  useEffect(() => {
    let current = true;
    void checkForUpdates().then((info) => {
      if (current && info.available) offerUpdate(info);
    });
    return () => {
      current = false;
    };
  }, []);
}
