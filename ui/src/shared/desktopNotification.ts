import {
  notificationPermission,
  requestNotificationPermission,
  showNotification,
} from "../ipc/bridge";

async function permitted(): Promise<boolean> {
  // The page's own answer counts once the user has decided; before that, ask the native side.
  const page = typeof Notification === "undefined" ? "default" : Notification.permission;
  if (page !== "default") return page === "granted";
  return (await notificationPermission()) === "granted";
}

/** Shows a desktop notification when permitted, asking first if needed; never fails. */
export async function notifyDesktop(title: string, body: string): Promise<void> {
  try {
    if (!(await permitted()) && (await requestNotificationPermission()) !== "granted") return;
    await showNotification(title, body);
  } catch {
    // A notification is a courtesy: no failure of it reaches the caller.
  }
}
