import { MonitorIcon, MoonIcon, SunIcon } from "lucide-react";
import { isTheme, useTheme } from "@/components/ThemeProvider";
import { Dialog, DialogContent, DialogDescription, DialogHeader, DialogTitle } from "@/components/ui/dialog";
import { ToggleGroup, ToggleGroupItem } from "@/components/ui/toggle-group";

// The settings dialog. For now it holds the theme choice only; the settings issue adds the query time-out,
// privacy, updates and feedback.
export function Settings({ open, onOpenChange }: { open: boolean; onOpenChange: (open: boolean) => void }) {
  const { theme, setTheme } = useTheme();
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>Settings</DialogTitle>
          <DialogDescription>Appearance of Talvin on this computer.</DialogDescription>
        </DialogHeader>
        <div role="group" aria-labelledby="settings-theme" className="flex flex-col gap-2">
          <span id="settings-theme" className="text-[13px] font-medium">
            Theme
          </span>
          <ToggleGroup type="single" className="w-full" value={theme} onValueChange={(value) => isTheme(value) && setTheme(value)}>
            <ToggleGroupItem value="light">
              <SunIcon className="size-3.5" aria-hidden /> Light
            </ToggleGroupItem>
            <ToggleGroupItem value="dark">
              <MoonIcon className="size-3.5" aria-hidden /> Dark
            </ToggleGroupItem>
            <ToggleGroupItem value="system">
              <MonitorIcon className="size-3.5" aria-hidden /> System
            </ToggleGroupItem>
          </ToggleGroup>
        </div>
      </DialogContent>
    </Dialog>
  );
}
