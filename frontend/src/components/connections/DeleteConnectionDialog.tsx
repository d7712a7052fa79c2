import { Trash2Icon } from "lucide-react";
import {
  AlertDialog,
  AlertDialogAction,
  AlertDialogCancel,
  AlertDialogContent,
  AlertDialogDescription,
  AlertDialogTitle,
} from "@/components/ui/alert-dialog";
import type { Connection } from "@/lib/types";

// The confirmation before a saved connection is removed.
export function DeleteConnectionDialog({
  connection,
  onCancel,
  onConfirm,
}: {
  connection: Connection | null;
  onCancel: () => void;
  onConfirm: (connection: Connection) => void;
}) {
  return (
    <AlertDialog open={connection !== null} onOpenChange={(open) => !open && onCancel()}>
      <AlertDialogContent className="gap-0 text-center">
        <div className="mx-auto mb-4 flex size-10 items-center justify-center rounded-full bg-destructive/10 text-destructive">
          <Trash2Icon className="size-[18px]" aria-hidden />
        </div>
        <AlertDialogTitle>Delete connection?</AlertDialogTitle>
        <p className="mt-1.5 truncate px-2 text-[13px] font-medium text-foreground" title={connection?.name}>
          {connection?.name}
        </p>
        <AlertDialogDescription className="mt-2 leading-relaxed">
          This will permanently remove the saved connection. You can re-add it at any time.
        </AlertDialogDescription>
        <div className="mt-5 grid grid-cols-2 gap-2">
          <AlertDialogCancel>Cancel</AlertDialogCancel>
          <AlertDialogAction variant="destructive" onClick={() => connection && onConfirm(connection)}>
            Delete
          </AlertDialogAction>
        </div>
      </AlertDialogContent>
    </AlertDialog>
  );
}
