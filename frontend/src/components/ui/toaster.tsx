import { Toaster as Sonner } from "sonner";
import { useTheme } from "@/components/ThemeProvider";

// The toast area: bottom right, coloured by kind, following the theme.
export function Toaster() {
  const { resolvedTheme } = useTheme();
  return <Sonner position="bottom-right" theme={resolvedTheme} richColors closeButton toastOptions={{ className: "font-sans" }} />;
}

export { toast } from "sonner";
