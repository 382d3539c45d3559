// Web links and paths open through the native side, which checks what may be opened; a
// refusal or failure is shown as an error notice.

import { errorText, invoke } from "../ipc/bridge";
import type { Notices } from "./notices";

export async function openUrl(url: string, notices: Notices): Promise<void> {
  try {
    await invoke<null>("cmd_open_url", { input: { url } });
  } catch (e) {
    notices.error(errorText(e));
  }
}

/** Shows the path in the file manager; a failure's notice carries `description` when given. */
export async function revealPath(path: string, notices: Notices, description?: string): Promise<void> {
  try {
    await invoke<null>("cmd_reveal_path", { input: { path } });
  } catch (e) {
    notices.error(errorText(e), description);
  }
}
