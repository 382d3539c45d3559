import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { expect, it, vi } from "vitest";
import { NoticeArea, noticeError } from "./notices";

it("shows a failed call as its error text, an IpcError as its message and never its code", async () => {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  flushSync(() => root.render(<NoticeArea />));

  noticeError("the watcher could not start");
  noticeError({ code: "open_failed", details: null, message: "cannot open that file" });

  await vi.waitFor(() => {
    expect(host.textContent).toContain("the watcher could not start");
    expect(host.textContent).toContain("cannot open that file");
  });
  expect(host.textContent).not.toContain("open_failed");
  root.unmount();
});
