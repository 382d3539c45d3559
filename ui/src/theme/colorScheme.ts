import { useSyncExternalStore } from "react";
import { invoke as bridgeInvoke, listen as bridgeListen } from "../ipc/bridge";
import { EVENTS } from "../ipc/events";
import { COLOR_SCHEMES, type ColorScheme, type Settings } from "../types/model";

export type ResolvedScheme = "light" | "dark";

export interface ColorSchemeSnapshot {
  preference: ColorScheme;
  resolved: ResolvedScheme;
  initialized: boolean;
}

export interface ColorSchemeDeps {
  /** The element that carries the "dark" class. */
  root: HTMLElement;
  /** "(prefers-color-scheme: dark)", or null where the page cannot ask. */
  media: MediaQueryList | null;
  invoke: typeof bridgeInvoke;
  listen: typeof bridgeListen;
}

export interface ColorSchemeState {
  get(): ColorSchemeSnapshot;
  subscribe(onChange: () => void): () => void;
  applyPreference(preference: ColorScheme): void;
  initialize(): Promise<void>;
  savePreference(preference: ColorScheme): Promise<void>;
}

function isColorScheme(value: unknown): value is ColorScheme {
  return (COLOR_SCHEMES as readonly unknown[]).includes(value);
}

export function createColorSchemeState(deps: ColorSchemeDeps): ColorSchemeState {
  let snapshot: ColorSchemeSnapshot = {
    preference: "system",
    resolved: deps.media?.matches ? "dark" : "light",
    initialized: false,
  };
  const subscribers = new Set<() => void>();
  let systemListening = false;
  let eventListening = false;
  let run: Promise<void> | null = null;

  function set(next: Partial<ColorSchemeSnapshot>) {
    snapshot = { ...snapshot, ...next };
    subscribers.forEach((s) => s());
  }

  function applyPreference(preference: ColorScheme) {
    const resolved: ResolvedScheme =
      preference === "system" ? (deps.media?.matches ? "dark" : "light") : preference;
    deps.root.classList.toggle("dark", resolved === "dark");
    set({ preference, resolved });
  }

  function registerListeners() {
    if (!systemListening && deps.media) {
      deps.media.addEventListener("change", () => {
        if (snapshot.preference === "system") applyPreference("system");
      });
      systemListening = true;
    }
    if (!eventListening) {
      // The flag is set only once listening worked, so a later initialize tries again.
      deps.listen<unknown>(EVENTS.colorSchemeChanged, (payload) => {
        if (isColorScheme(payload)) applyPreference(payload);
      });
      eventListening = true;
    }
  }

  async function load() {
    let preference: ColorScheme = "system";
    try {
      const settings = await deps.invoke<Settings>("cmd_load_settings");
      if (isColorScheme(settings.colorScheme)) preference = settings.colorScheme;
    } catch {
      // Unreadable settings must not keep the window from showing; it follows the system.
    }
    applyPreference(preference);
    set({ initialized: true });
  }

  return {
    get: () => snapshot,
    subscribe(onChange) {
      subscribers.add(onChange);
      return () => {
        subscribers.delete(onChange);
      };
    },
    applyPreference,
    initialize() {
      try {
        registerListeners();
      } catch (e) {
        console.error(e);
      }
      run ??= load();
      return run;
    },
    async savePreference(preference) {
      await deps.invoke<null>("cmd_set_color_scheme", { colorScheme: preference });
      applyPreference(preference);
    },
  };
}

/** This window's colour scheme. */
export const colorScheme = createColorSchemeState({
  root: document.documentElement,
  media: typeof window.matchMedia === "function" ? window.matchMedia("(prefers-color-scheme: dark)") : null,
  invoke: bridgeInvoke,
  listen: bridgeListen,
});

export function useColorScheme(state: ColorSchemeState = colorScheme): ColorSchemeSnapshot {
  return useSyncExternalStore(state.subscribe, state.get);
}
