import { afterEach, describe, expect, it, vi } from "vitest";
import { installFakeDeck } from "../test/fakeDeck";
import { notifyDesktop } from "./desktopNotification";

type Answer = "granted" | "denied" | null;

function stubPagePermission(permission: NotificationPermission | undefined) {
  vi.stubGlobal("Notification", permission === undefined ? undefined : { permission });
}

afterEach(() => {
  vi.unstubAllGlobals();
});

describe("notifyDesktop", () => {
  it.each<[string, NotificationPermission | undefined, Answer, Answer, string[]]>([
    // name, page state, native permission answer, native request answer, ops posted
    ["page already granted", "granted", "denied", "denied", ["show"]],
    ["page denied: asks, granted", "denied", "granted", "granted", ["request", "show"]],
    ["page denied: asks, refused", "denied", "granted", "denied", ["request"]],
    ["page undecided, native granted", "default", "granted", "denied", ["permission", "show"]],
    ["page undecided, native undecided: asks, granted", "default", null, "granted", ["permission", "request", "show"]],
    ["no page state, native denied: asks, refused", undefined, "denied", "denied", ["permission", "request"]],
  ])("%s", async (_name, page, permission, request, ops) => {
    stubPagePermission(page);
    const deck = installFakeDeck({
      handle: (m) => (m.op === "permission" ? permission : m.op === "request" ? request : null),
    });
    await notifyDesktop("Local usage tracing is paused", "collector down");
    expect(deck.posted.map((m) => m.op)).toEqual(ops);
    if (ops.includes("show")) {
      expect(deck.posted.at(-1)).toEqual({
        kind: "notification",
        op: "show",
        title: "Local usage tracing is paused",
        body: "collector down",
      });
    }
  });

  it.each(["permission", "show"])("swallows a failure of %s", async (failing) => {
    stubPagePermission("default");
    installFakeDeck({
      handle: (m) => {
        if (m.op === failing) throw "no notification daemon";
        return "granted";
      },
    });
    await expect(notifyDesktop("t", "b")).resolves.toBeUndefined();
  });

  it("does nothing but fail quietly outside the app", async () => {
    stubPagePermission("granted");
    await expect(notifyDesktop("t", "b")).resolves.toBeUndefined();
  });
});
