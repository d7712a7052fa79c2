// Opening the Settings dialog from deep inside a screen (the chat's "no model" error opens its Model section)
// without threading a callback through every component: `App` listens, anything may ask.
export type SettingsSection = "model";

type Listener = (section?: SettingsSection) => void;
const listeners = new Set<Listener>();

export function requestOpenSettings(section?: SettingsSection): void {
  for (const listener of listeners) listener(section);
}

export function onOpenSettingsRequest(listener: Listener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
