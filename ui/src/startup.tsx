import { StrictMode } from "react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { InstallApp } from "./install/InstallApp";
import { invoke, windowLabel } from "./ipc/bridge";
import { MainApp } from "./main/MainApp";
import { manager } from "./main/manager/managerState";
import { PaletteApp } from "./palette/PaletteApp";
import { noticeError } from "./shared/notices";
import { colorScheme } from "./theme/colorScheme";

const UIS = { main: MainApp, palette: PaletteApp, install: InstallApp };

/** Starts this window's UI: every window loads the same page and picks its UI by label. */
export async function start(): Promise<void> {
  const mount = document.getElementById("root");
  if (!mount) throw new Error("missing #root element");

  const label = windowLabel();
  const which = label === "palette" || label === "install" ? label : "main";
  if (which === "palette") document.documentElement.classList.add("palette-window");

  // The library is read while the page renders and the window comes up, not after.
  if (which === "main") void manager.loadOnce();
  // The first frame must already carry the stored scheme.
  await colorScheme.initialize();
  const UI = UIS[which];
  // Rendered synchronously, so the main window is shown with its content rather than blank.
  flushSync(() =>
    createRoot(mount).render(
      <StrictMode>
        <UI />
      </StrictMode>,
    ),
  );

  if (which === "main") {
    // The native side keeps the main window hidden until this call. The mark is where the
    // Manager's benchmark starts its clock.
    performance.mark("cmd_show_main");
    await invoke("cmd_show_main").catch(noticeError);
  }
}
