import { describe, expect, it } from "vitest";
import { byCommand, installFakeDeck, type PostedMessage } from "../test/fakeDeck";
import { favorite } from "../test/fixtures";
import { installDeck, type Run } from "../test/installDeck";
import type { InstallContext } from "../types/model";
import { createInstallState, streamInstallerCall } from "./installState";

const calls = (posted: PostedMessage[], cmd: string) =>
  posted.filter((m) => m.kind === "invoke" && m.cmd === cmd).map((m) => (m.args as { input: unknown }).input);

const ws: InstallContext = { workspaceId: "w1", workspaceLabel: "Alpha" };

describe("taking the context", () => {
  it.each<[string, InstallContext, string]>([
    ["an update in library scope", { update: { provider: "quillery", installRef: "r", name: "n", scope: "library" } }, "library"],
    ["an update in workspace scope", { workspaceId: "w1", update: { provider: "quillery", installRef: "r", name: "n", scope: "workspace" } }, "workspace"],
    ["a workspace", ws, "workspace"],
    ["the library", {}, "library"],
  ])("sets the target from %s", async (_name, context, target) => {
    installDeck({ context });
    const install = createInstallState();
    await install.takeContext();
    expect(install.store.get().target).toBe(target);
    expect(install.store.get().context).toEqual(context);
  });

  it("keeps the chosen source while it is listed, else takes the first, else none", async () => {
    let sources = [
      { id: "a", label: "A", path: "/a" },
      { id: "b", label: "B", path: "/b" },
    ];
    installFakeDeck({
      handle: byCommand({
        cmd_take_install_context: () => ({}),
        cmd_list_skill_favorites: () => ({ favorites: [] }),
        cmd_resolve_sources: () => sources,
      }),
    });
    const install = createInstallState();
    await install.takeContext();
    expect(install.store.get().sourceId).toBe("a");
    install.setSourceId("b");
    await install.takeContext();
    expect(install.store.get().sourceId).toBe("b");
    sources = [{ id: "c", label: "C", path: "/c" }];
    await install.takeContext();
    expect(install.store.get().sourceId).toBe("c");
    sources = [];
    await install.takeContext();
    expect(install.store.get().sourceId).toBe("");
  });

  it("keeps what was shown when there is no context, and keeps picks and output across a new one", async () => {
    let context: InstallContext | null = ws;
    const deck = installDeck({
      context: () => {
        if (!context) throw { code: "no_install_context", message: "No install context set", details: null };
        return context;
      },
      favorites: [favorite("lint")],
    });
    const install = createInstallState();
    await install.takeContext();
    install.pickTool("lint", "codex", true);
    await install.install();
    context = null;
    await install.takeContext();
    expect(install.store.get().context).toEqual(ws);
    context = { workspaceId: "w2", workspaceLabel: "Beta" };
    await install.takeContext();
    expect(install.store.get()).toMatchObject({
      context,
      workspacePicks: { lint: ["codex"] },
      output: ["installed"],
      statuses: { lint: "ok" },
    });
    expect(calls(deck.posted, "cmd_install_skill_stream")).toHaveLength(1);
  });
});

describe("installing into a workspace", () => {
  it("installs a skill picked for three tools with one call listing them in tool order", async () => {
    const deck = installDeck({ context: ws, favorites: [favorite("lint")] });
    const install = createInstallState();
    await install.takeContext();
    install.pickTool("lint", "cursor", true);
    install.pickTool("lint", "codex", true);
    install.pickTool("lint", "claude", true);
    await install.install();
    expect(calls(deck.posted, "cmd_install_skill_stream")).toEqual([
      {
        provider: "quillery",
        installRef: "acme/skills@lint",
        scope: "workspace",
        workspaceId: "w1",
        slug: "lint",
        toolIds: ["codex", "claude", "cursor"],
      },
    ]);
  });

  it("goes on after a failure and stops at a cancel, leaving the later skills cancelled without a call", async () => {
    let release: () => void = () => {};
    const deck = installDeck({
      context: ws,
      favorites: ["a", "b", "c", "d"].map((id) => favorite(id)),
      run: async (input, send) => {
        send({ kind: "line", stream: "stdout", text: `start ${input.slug}` });
        if (input.slug === "b") {
          await new Promise<void>((r) => (release = r));
          send({ kind: "done", ok: false, cancelled: true });
          return null;
        }
        send({ kind: "done", ok: input.slug !== "a", cancelled: false });
        return null;
      },
      answers: { cmd_cancel_install: () => release() },
    });
    const install = createInstallState();
    await install.takeContext();
    for (const id of ["a", "b", "c", "d"]) install.pickTool(id, "codex", true);
    const running = install.install();
    await new Promise((r) => setTimeout(r, 0));
    expect(install.store.get().statuses).toEqual({ a: "failed", b: "running", c: "idle", d: "idle" });
    expect(install.store.get().running).toBe(true);
    await install.cancel();
    await running;
    expect(install.store.get().statuses).toEqual({ a: "failed", b: "cancelled", c: "cancelled", d: "cancelled" });
    expect(calls(deck.posted, "cmd_install_skill_stream").map((i) => (i as { slug: string }).slug)).toEqual(["a", "b"]);
    expect(install.store.get().output).toEqual(["start a", "start b"]);
    expect(install.store.get().running).toBe(false);
  });

  it("changes only the shown skills from a column, yet installs every skill with picks", async () => {
    const deck = installDeck({ context: ws, favorites: [favorite("lint"), favorite("docs"), favorite("lint-css")] });
    const install = createInstallState();
    await install.takeContext();
    install.pickTool("docs", "kiro", true);
    install.pickToolFor(["lint", "lint-css"], "codex", true);
    expect(install.store.get().workspacePicks).toEqual({ docs: ["kiro"], lint: ["codex"], "lint-css": ["codex"] });
    expect(install.installCount()).toBe(3);
    install.pickToolFor(["lint"], "codex", false);
    expect(install.store.get().workspacePicks).toEqual({ docs: ["kiro"], "lint-css": ["codex"] });
    await install.install();
    expect(calls(deck.posted, "cmd_install_skill_stream").map((i) => (i as { slug: string }).slug)).toEqual([
      "docs",
      "lint-css",
    ]);
  });
});

describe("installing into the library", () => {
  it("sends the chosen source and the destination as typed", async () => {
    const deck = installDeck({ context: {}, favorites: [favorite("lint"), favorite("docs")] });
    const install = createInstallState();
    await install.takeContext();
    install.pickForLibrary("docs", true);
    install.pickForLibrary("lint", true);
    install.setDestination("corbel/cmo");
    await install.install();
    expect(calls(deck.posted, "cmd_install_skill_stream")).toEqual(
      ["lint", "docs"].map((id) => ({
        provider: "quillery",
        installRef: `acme/skills@${id}`,
        scope: "library",
        sourceId: "shared",
        destSubpath: "corbel/cmo",
        slug: id,
        toolIds: [],
      })),
    );
  });

  it("cannot start without a source", async () => {
    const deck = installDeck({ context: {}, favorites: [favorite("lint")], sources: [] });
    const install = createInstallState();
    await install.takeContext();
    install.pickForLibrary("lint", true);
    expect(install.installCount()).toBe(1);
    expect(install.canInstall()).toBe(false);
    await install.install();
    expect(calls(deck.posted, "cmd_install_skill_stream")).toEqual([]);
  });
});

describe("updating", () => {
  it.each<[string, InstallContext, Record<string, unknown>]>([
    [
      "a library skill",
      {
        update: { provider: "quillery", installRef: "acme/s@x", name: "x", scope: "library", sourceId: "shared", destSubpath: null, slug: "x" },
      },
      { provider: "quillery", scope: "library", name: "x", sourceId: "shared", installRef: "acme/s@x", slug: "x" },
    ],
    [
      "a workspace skill",
      { workspaceId: "w1", workspaceLabel: "Alpha", update: { provider: "quillery", installRef: "acme/s@x", name: "x", scope: "workspace" } },
      { provider: "quillery", scope: "workspace", name: "x", workspaceId: "w1" },
    ],
  ])("%s sends its values, leaving absent ones out", async (_name, context, input) => {
    const deck = installDeck({ context });
    const install = createInstallState();
    await install.takeContext();
    await install.update();
    expect(calls(deck.posted, "cmd_update_skill_stream")).toEqual([input]);
    expect(install.store.get().output).toEqual(["installed"]);
  });
});

describe("one streamed call", () => {
  it.each<[string, Run, string[], { ok: boolean; cancelled: boolean }]>([
    [
      "ends with its done message",
      (_i, s) => {
        s({ kind: "line", stream: "stdout", text: "one" });
        s({ kind: "line", stream: "stderr", text: "two" });
        s({ kind: "done", ok: false, cancelled: false });
      },
      ["one", "two"],
      { ok: false, cancelled: false },
    ],
    [
      "shows a rejection as a line and fails",
      () => {
        throw { code: "skill_cli_missing", message: "npx was not found on your PATH", details: null };
      },
      ["npx was not found on your PATH"],
      { ok: false, cancelled: false },
    ],
    [
      "keeps a done message that came before a rejection",
      (_i, s) => {
        s({ kind: "done", ok: false, cancelled: true });
        throw "installer gone";
      },
      ["installer gone"],
      { ok: false, cancelled: true },
    ],
  ])("%s", async (_name, run, lines, end) => {
    installDeck({ run });
    const seen: string[] = [];
    await expect(streamInstallerCall("cmd_install_skill_stream", {}, (l) => seen.push(l))).resolves.toEqual(end);
    expect(seen).toEqual(lines);
  });
});
