import { describe, expect, it, vi } from "vitest";
import { installFakeDeck } from "../test/fakeDeck";
import * as bridge from "./bridge";
import { Channel, errorText, invoke, listen, onFocusChanged, windowLabel } from "./bridge";

function withReply(reply: string | Promise<string>) {
  window.__DECK__ = { label: "main", post: () => Promise.resolve(reply) };
}

describe("invoke", () => {
  it("posts the command with its arguments and resolves with the result", async () => {
    const deck = installFakeDeck({ handle: () => ({ count: 3 }) });
    await expect(invoke("cmd_scan", { input: { sources: [] } })).resolves.toEqual({ count: 3 });
    await expect(invoke("cmd_show_main")).resolves.toEqual({ count: 3 });
    expect(deck.posted).toEqual([
      { kind: "invoke", cmd: "cmd_scan", args: { input: { sources: [] } } },
      { kind: "invoke", cmd: "cmd_show_main", args: {} },
    ]);
  });

  it("splices a value written once into every message that carries it, as its own text", async () => {
    const sent: string[] = [];
    window.__DECK__ = { label: "main", post: (text) => (sent.push(text), Promise.resolve('{"ok":null}')) };
    const items = bridge.JsonText.of([{ id: "skill:a", name: 'quote " and \\ and \ud800 alone' }]);
    // A text that only looks like a placeholder stays a text.
    const args = { input: { items, map: bridge.JsonText.of({ "skill:a": true }), note: "\\ud800 1:0" } };
    await invoke("cmd_plan", args);
    await invoke("cmd_sync_rules", { input: { items } });
    const joined = bridge.JsonText.joinArrays([bridge.JsonText.of([1]), bridge.JsonText.of([]), bridge.JsonText.of([2, 3])]);
    await invoke("cmd_query_usage_stats", { items: joined, none: bridge.JsonText.joinArrays([bridge.JsonText.of([])]) });
    expect(sent.map((t) => JSON.parse(t))).toEqual([
      {
        kind: "invoke",
        cmd: "cmd_plan",
        args: { input: { items: [{ id: "skill:a", name: 'quote " and \\ and \ud800 alone' }], map: { "skill:a": true }, note: "\\ud800 1:0" } },
      },
      { kind: "invoke", cmd: "cmd_sync_rules", args: { input: { items: [{ id: "skill:a", name: 'quote " and \\ and \ud800 alone' }] } } },
      { kind: "invoke", cmd: "cmd_query_usage_stats", args: { items: [1, 2, 3], none: [] } },
    ]);
  });

  it("hands a long text over once when it goes out again, and sends it whole when it is not kept", async () => {
    const deck = installFakeDeck();
    const sent: string[] = [];
    const post = window.__DECK__!.post;
    window.__DECK__!.post = (text) => (sent.push(text), post(text));
    const items = bridge.JsonText.of(Array.from({ length: 2000 }, (_, i) => ({ id: `skill:s${i}` })));
    const short = bridge.JsonText.of([{ id: "skill:a" }]);
    for (const cmd of ["cmd_inspect", "cmd_plan", "cmd_sync_rules"]) await invoke(cmd, { items, short });
    // The first call carries the text; the second hands it over, then refers to it, as the third does.
    expect(sent.map((t) => t.length < 1000)).toEqual([false, false, true, true]);
    expect(sent[1]).toMatch(/^\{"kind":"keep","id":\d+,"text":\[/);
    expect(deck.posted.map((m) => m.args)).toEqual(Array(3).fill({ items: JSON.parse(items.text), short: [{ id: "skill:a" }] }));

    // Let go of by the native side (it keeps a few at most): the call goes again, whole.
    deck.kept.clear();
    sent.length = 0;
    await invoke("cmd_sync_hooks", { items });
    expect(sent.map((t) => t.length < 1000)).toEqual([true, false]);
    expect(deck.posted.at(-1)).toEqual({ kind: "invoke", cmd: "cmd_sync_hooks", args: { items: JSON.parse(items.text) } });

    // Handed over again on its next use; released, it is forgotten there.
    await invoke("cmd_sync_hooks", { items });
    expect(deck.kept.size).toBe(1);
    items.release();
    await vi.waitFor(() => expect(deck.kept.size).toBe(0));
  });

  it.each([
    ["null", '{"ok":null}', null],
    ["zero", '{"ok":0}', 0],
    ["false", '{"ok":false}', false],
    ["empty text", '{"ok":""}', ""],
  ])("resolves with a falsy result (%s) rather than rejecting", async (_name, reply, result) => {
    withReply(reply);
    await expect(invoke("cmd_x")).resolves.toBe(result);
  });

  it.each([
    ["an IpcError", { code: "invalid_argument", details: null, message: "bad input" }],
    ["a plain text", "watcher failed"],
    ["null", null],
  ])("rejects with the native rejection value: %s", async (_name, value) => {
    installFakeDeck({
      handle: () => {
        throw value;
      },
    });
    const rejection = await invoke("cmd_x").catch((e: unknown) => ({ caught: e }));
    expect(rejection).toEqual({ caught: value });
  });

  it("shows a plain-text rejection as that text and an IpcError as its message", async () => {
    installFakeDeck({
      handle: (m) => {
        throw m.cmd === "cmd_a" ? "disk full" : { code: "io", details: null, message: "could not read" };
      },
    });
    expect(errorText(await invoke("cmd_a").catch((e: unknown) => e))).toBe("disk full");
    expect(errorText(await invoke("cmd_b").catch((e: unknown) => e))).toBe("could not read");
  });

  it.each([
    ["not JSON", "<html>"],
    ["neither ok nor err", '{"result":1}'],
    ["not an object", "[1]"],
    ["JSON null", "null"],
  ])("rejects with a text when the reply is %s", async (_name, reply) => {
    withReply(reply);
    const e = await invoke("cmd_x").catch((x: unknown) => x);
    expect(typeof e).toBe("string");
    expect(e).toContain("native side");
  });

  it("passes on a failure of the native post itself", async () => {
    window.__DECK__ = { label: "main", post: () => Promise.reject("view destroyed") };
    await expect(invoke("cmd_x")).rejects.toBe("view destroyed");
  });

  it("fails every call with a clear text outside the app", async () => {
    expect(windowLabel()).toBeNull();
    for (const call of [() => invoke("cmd_load_settings"), () => bridge.emit("x"), bridge.hideWindow]) {
      const e = await call().catch((x: unknown) => x);
      expect(errorText(e)).toMatch(/native bridge is not available/);
    }
  });
});

describe("errorText", () => {
  it.each<[string, unknown, string]>([
    ["an IpcError shows its message, not its code", { code: "io", details: null, message: "nope" }, "nope"],
    ["an Error", new Error("broke"), "broke"],
    ["a plain text", "just text", "just text"],
    ["an object without message", { code: "io" }, '{"code":"io"}'],
    ["a number", 42, "42"],
    ["null", null, "null"],
    ["a non-text message field", { message: 7 }, "7"],
  ])("%s", (_name, value, text) => {
    expect(errorText(value)).toBe(text);
  });
});

describe("events", () => {
  it("routes each event to its own listeners until they unlisten", () => {
    const heard: string[] = [];
    const offA = listen<string>("sources-changed", (p) => heard.push(`a:${p}`));
    listen<string>("workspace-changed", (p) => heard.push(`b:${p}`));
    window.__DECK_EVENT__!("sources-changed", "1");
    window.__DECK_EVENT__!("workspace-changed", "2");
    offA();
    window.__DECK_EVENT__!("sources-changed", "3");
    window.__DECK_EVENT__!("nobody-listens", null);
    expect(heard).toEqual(["a:1", "b:2"]);
  });

  it("hands a batch on event by event, in order, and drops one that is not JSON", () => {
    const heard: unknown[] = [];
    listen("apply-progress", (p) => heard.push(p));
    listen("sources-changed", (p) => heard.push(p));
    window.__DECK_EVENTS__!(JSON.stringify([["apply-progress", { operationIndex: 0 }], ["sources-changed", null],
      ["apply-progress", { operationIndex: 1 }]]));
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    window.__DECK_EVENTS__!('[["sources-changed", nu');
    expect(heard).toEqual([{ operationIndex: 0 }, null, { operationIndex: 1 }]);
    expect(error).toHaveBeenCalled();
  });

  it("keeps a throwing listener from silencing the others", () => {
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    const after = vi.fn();
    listen("apply-progress", () => {
      throw new Error("view bug");
    });
    listen("apply-progress", after);
    window.__DECK_EVENT__!("apply-progress", { operationIndex: 0 });
    expect(after).toHaveBeenCalledWith({ operationIndex: 0 });
    expect(error).toHaveBeenCalled();
  });

  it("registers the same callback twice as two listeners", () => {
    const cb = vi.fn();
    const off1 = listen("menu-open-config", cb);
    const off2 = listen("menu-open-config", cb);
    window.__DECK_EVENT__!("menu-open-config", null);
    off1();
    window.__DECK_EVENT__!("menu-open-config", null);
    off2();
    window.__DECK_EVENT__!("menu-open-config", null);
    expect(cb).toHaveBeenCalledTimes(3);
  });

  it("lets a listener unlisten while the event is being delivered", () => {
    const second = vi.fn();
    const off = listen("deck-navigate", () => off());
    listen("deck-navigate", second);
    window.__DECK_EVENT__!("deck-navigate", "config");
    expect(second).toHaveBeenCalledOnce();
  });

  it("emits with the payload, and null when there is none", async () => {
    const deck = installFakeDeck();
    await bridge.emit("deck-navigate", "skills");
    await bridge.emit("sources-changed");
    expect(deck.posted).toEqual([
      { kind: "emit", event: "deck-navigate", payload: "skills" },
      { kind: "emit", event: "sources-changed", payload: null },
    ]);
  });
});

describe("channels", () => {
  it("serialises as a channel argument and receives its own messages in order", async () => {
    const deck = installFakeDeck();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const first = new Channel((m) => a.push(m));
    const second = new Channel((m) => b.push(m));
    expect(second.id).not.toBe(first.id);

    await invoke("cmd_install_skill_stream", { input: { name: "x" }, onEvent: first });
    expect(deck.posted[0]).toEqual({
      kind: "invoke",
      cmd: "cmd_install_skill_stream",
      args: { input: { name: "x" }, onEvent: { __channel: first.id } },
    });

    window.__DECK_CHANNEL__!(first.id, { line: "one" });
    window.__DECK_CHANNEL__!(second.id, { line: "other" });
    window.__DECK_CHANNEL__!(first.id, { line: "two" });
    window.__DECK_CHANNEL__!(99_999, { line: "stray" });
    first.close();
    window.__DECK_CHANNEL__!(first.id, { line: "late" });

    expect(a).toEqual([{ line: "one" }, { line: "two" }]);
    expect(b).toEqual([{ line: "other" }]);
  });
});

describe("the calling window", () => {
  it("hears its focus changes", () => {
    const seen: boolean[] = [];
    const off = onFocusChanged((f) => seen.push(f));
    window.__DECK_WINDOW__!("focus", true);
    window.__DECK_WINDOW__!("focus", false);
    window.__DECK_WINDOW__!("resize", true);
    off();
    window.__DECK_WINDOW__!("focus", true);
    expect(seen).toEqual([true, false]);
  });

  it("reads its label", () => {
    installFakeDeck({ label: "palette" });
    expect(windowLabel()).toBe("palette");
  });
});

describe("window and framework helpers", () => {
  it.each<[string, () => Promise<unknown>, object, unknown]>([
    ["hide", bridge.hideWindow, { kind: "window", op: "hide" }, null],
    ["close", bridge.closeWindow, { kind: "window", op: "close" }, null],
    ["show", bridge.showWindow, { kind: "window", op: "show" }, null],
    ["setSize", () => bridge.setWindowSize(720, 460), { kind: "window", op: "setSize", width: 720, height: 460 }, null],
    ["update check", bridge.checkForUpdate, { kind: "updater", op: "check" }, { version: "1.2.0", body: "notes" }],
    ["update install", bridge.installUpdate, { kind: "updater", op: "install" }, null],
    ["restart", bridge.restartApp, { kind: "restart" }, null],
    ["clipboard", () => bridge.writeClipboardText("npx x"), { kind: "clipboard", text: "npx x" }, null],
    ["folder picker", () => bridge.pickFolder("Pick a project"), { kind: "dialog", op: "pickFolder", title: "Pick a project" }, "/home/u/p"],
    ["notification permission", bridge.notificationPermission, { kind: "notification", op: "permission" }, "granted"],
    ["notification request", bridge.requestNotificationPermission, { kind: "notification", op: "request" }, "denied"],
    ["notification show", () => bridge.showNotification("T", "B"), { kind: "notification", op: "show", title: "T", body: "B" }, null],
  ])("%s", async (_name, call, message, result) => {
    const deck = installFakeDeck({ handle: () => result });
    await expect(call()).resolves.toEqual(result);
    expect(deck.posted).toEqual([message]);
  });
});
