import { StrictMode, type ComponentType } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { invoke, windowLabel } from "./ipc/bridge";
import { manager } from "./main/manager/managerState";
import { noticeError } from "./shared/notices";
import { colorScheme } from "./theme/colorScheme";

// Each window reads only its own UI's script.
const UIS: Record<"main" | "palette" | "install", () => Promise<ComponentType>> = {
  main: () => import("./main/MainApp").then((m) => m.MainApp),
  palette: () => import("./palette/PaletteApp").then((m) => m.PaletteApp),
  install: () => import("./install/InstallApp").then((m) => m.InstallApp),
};

// How long the main window waits for the library's inspection to go out before it is shown all the same.
const INSPECTION_WAIT_MS = 150;

/** Starts this window's UI: every window loads the same page and picks its UI by label. */
export async function start(): Promise<void> {
  const mount = document.getElementById("root");
  if (!mount) throw new Error("missing #root element");

  const label = windowLabel();
  const which = label === "palette" || label === "install" ? label : "main";
  if (which === "palette") document.documentElement.classList.add("palette-window");

  // The library is read while the page renders and the window comes up, not after.
  if (which === "main") void manager.loadOnce();
  const ui = UIS[which]();
  // The first frame must already carry the stored scheme.
  await colorScheme.initialize();
  const UI = await ui;
  // Rendered synchronously, so the main window is shown with its content rather than blank.
  flushSync(() =>
    createRoot(mount).render(
      <StrictMode>
        <UI />
      </StrictMode>,
    ),
  );

  if (which === "main") {
    // The library's inspection goes out first, so that the native side reads it before it
    // shows the window and inspects while the window comes up; a slow scan does not hold
    // the window back for long.
    await Promise.race([manager.inspectionSent(), new Promise((r) => setTimeout(r, INSPECTION_WAIT_MS))]);
    // The native side keeps the main window hidden until this call. The mark is where the
    // Manager's benchmark starts its clock.
    performance.mark("cmd_show_main");
    await invoke("cmd_show_main").catch(noticeError);
  }
}
