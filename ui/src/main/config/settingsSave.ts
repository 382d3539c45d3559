// How a Config card saves: the settings are read afresh and only the card's own part is
// replaced, so a card never writes back a stale value of another card, or of a switch changed
// elsewhere (the palette, the menu). Afterwards the Manager reloads, and with it every card.

import { useState } from "react";
import { errorText, invoke } from "../../ipc/bridge";
import type { Settings } from "../../types/model";
import type { ManagerState } from "../manager/managerState";

export type SettingsChange = (fresh: Settings) => Settings;

export async function saveSettings(change: SettingsChange): Promise<void> {
  const fresh = await invoke<Settings>("cmd_load_settings");
  await invoke<null>("cmd_save_settings", { settings: change(fresh) });
}

/** A card's save, with its own busy flag; a failure leaves the stored settings as they were. */
export function useSettingsSave(manager: Pick<ManagerState, "refresh" | "notices">) {
  const [saving, setSaving] = useState(false);
  const save = async (change: SettingsChange) => {
    setSaving(true);
    try {
      await saveSettings(change);
    } catch (e) {
      manager.notices.error(errorText(e));
      return;
    } finally {
      setSaving(false);
    }
    await manager.refresh();
  };
  return { saving, save };
}

/** Runs one dedicated command of a card with a busy flag; a failure is shown. */
export function useBusy(manager: Pick<ManagerState, "notices">) {
  const [busy, setBusy] = useState(false);
  const run = async (work: () => Promise<void>) => {
    setBusy(true);
    try {
      await work();
    } catch (e) {
      manager.notices.error(errorText(e));
    } finally {
      setBusy(false);
    }
  };
  return { busy, run };
}
