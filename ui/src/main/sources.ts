// Adding a library source from a folder the user picks, as the starter panel and the Config
// view both offer it.

import { invoke, pickFolder } from "../ipc/bridge";
import type { Settings } from "../types/model";

/** The last non-empty segment of a path, else the whole path. */
export function folderLabel(path: string): string {
  return path.split("/").filter((s) => s !== "").at(-1) ?? path;
}

/** Reports whether a source was added; a cancelled picker adds none. Rejects when the add fails. */
export async function addSourceFromPicker(): Promise<boolean> {
  const path = await pickFolder("Choose a resources root");
  if (!path) return false;
  await invoke<Settings>("cmd_add_source", { input: { label: folderLabel(path), path } });
  return true;
}
