// The application update check of the main window: at most one silent check a week, one on
// demand from the menu, and the offered update's install and relaunch.

import {
  checkForUpdate,
  errorText,
  installUpdate,
  restartApp,
  type AvailableUpdate,
} from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { createStore, type Store } from "../../shared/store";

export type UpdatePhase = "idle" | "checking" | "available" | "uptodate" | "downloading" | "error";

export interface UpdateSnapshot {
  phase: UpdatePhase;
  available: { version: string; notes: string | null } | null;
  error: string | null;
  /** Milliseconds since the epoch of the last check, successful or not. */
  lastCheckedAt: number | null;
}

export const UPDATE_INTERVAL_MS = 604_800_000;
export const LAST_CHECKED_KEY = "velmont-deck:update:lastCheckedAt:v1";

export interface UpdateDeps {
  check(): Promise<AvailableUpdate | null>;
  install(): Promise<void>;
  restart(): Promise<void>;
  storage: Pick<Storage, "getItem" | "setItem"> | null;
  notices: Notices;
  now(): number;
}

export interface UpdateState {
  store: Store<UpdateSnapshot>;
  check(silent?: boolean): Promise<void>;
  maybeCheck(now?: number): Promise<void>;
  install(): Promise<void>;
  dismiss(): void;
}

function readLastChecked(storage: UpdateDeps["storage"]): number | null {
  try {
    const text = storage?.getItem(LAST_CHECKED_KEY);
    if (text === null || text === undefined) return null;
    const value = Number(text);
    return Number.isFinite(value) ? value : null;
  } catch {
    return null;
  }
}

export function createUpdateState(deps: UpdateDeps): UpdateState {
  const store = createStore<UpdateSnapshot>({
    phase: "idle",
    available: null,
    error: null,
    lastCheckedAt: readLastChecked(deps.storage),
  });

  async function check(silent = false) {
    const at = deps.now();
    store.set({ phase: "checking", error: null, lastCheckedAt: at });
    // Written before asking, so that a failing check counts as a check too.
    try {
      deps.storage?.setItem(LAST_CHECKED_KEY, String(at));
    } catch {
      // Only the remembered time is lost.
    }
    try {
      const update = await deps.check();
      if (update) {
        store.set({ phase: "available", available: { version: update.version, notes: update.body ?? null } });
      } else {
        store.set({ phase: "uptodate" });
        if (!silent) deps.notices.success("Velmont Deck is up to date.");
      }
    } catch (e) {
      const text = errorText(e);
      store.set({ phase: "error", error: text });
      if (!silent) deps.notices.error(text);
    }
  }

  async function maybeCheck(now = deps.now()) {
    const { phase, lastCheckedAt } = store.get();
    if (phase === "checking" || phase === "downloading") return;
    if (lastCheckedAt !== null && now - lastCheckedAt < UPDATE_INTERVAL_MS) return;
    await check(true);
  }

  async function install() {
    if (!store.get().available) return;
    store.set({ phase: "downloading" });
    try {
      await deps.install();
      await deps.restart();
    } catch (e) {
      const text = errorText(e);
      store.set({ phase: "error", error: text });
      deps.notices.error(text);
    }
  }

  function dismiss() {
    // Closing the notice: the notice also goes away when an install starts, which is no dismissal.
    if (store.get().phase === "available") store.set({ phase: "idle", available: null });
  }

  return { store, check, maybeCheck, install, dismiss };
}

function localStorageOrNull(): Storage | null {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

/** The main window's update state. */
export const updates = createUpdateState({
  check: checkForUpdate,
  install: installUpdate,
  restart: restartApp,
  storage: localStorageOrNull(),
  notices: defaultNotices,
  now: () => Date.now(),
});
