import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { favorite, session, settingsWith } from "../../test/fixtures";
import { installNative, native, recordNotices, type Answers } from "../../test/library";
import type { CliTool, SkillSearchHit } from "../../types/model";
import { createManagerState } from "../manager/managerState";
import { ResourcesView } from "./ResourcesView";
import { createSessionState } from "./sessionState";
import { createSkillDirectoryState } from "./skillDirectoryState";
import { createToolCheckState } from "./toolCheckState";

const hit = (id: string, over: Partial<SkillSearchHit> = {}): SkillSearchHit => ({
  id,
  skillId: `${id}-slug`,
  name: id,
  source: `acme/${id}`,
  installs: 1234,
  installRef: `acme/skills@${id}`,
  githubUrl: null,
  pageUrl: null,
  ...over,
});

const gh: CliTool = {
  id: "gh",
  name: "GitHub CLI",
  category: "vcs",
  installUrl: "https://cli.github.com",
  check: { program: "gh", args: ["--version"] },
};

async function show(answers: Answers = {}, directoryOn = true) {
  const lib = native({ settings: settingsWith(["codex"], { skills: { enabled: directoryOn, favoritesPath: null } }) });
  const deck = installNative(lib, {
    cmd_list_skill_favorites: () => ({ favorites: [] }),
    cmd_search_skills: () => [],
    cmd_list_tool_catalog: () => [gh],
    cmd_check_tool: () => ({ id: "gh", installed: true, version: "gh version 2.40.0", auth: "notAuthed", message: null }),
    cmd_list_sessions: () => [],
    ...answers,
  });
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  await manager.refresh();
  const directory = createSkillDirectoryState({ invoke, notices });
  const toolChecks = createToolCheckState({ invoke, notices });
  const sessions = createSessionState({ invoke, notices });
  const view = render(
    <TooltipProvider>
      <ResourcesView manager={manager} directory={directory} toolChecks={toolChecks} sessions={sessions} />
    </TooltipProvider>,
  );
  return { deck, lib, manager, notices, directory, sessions, view };
}

const pane = (name: string) => userEvent.click(screen.getByRole("button", { name: new RegExp(`^${name}`) }));
const settle = () => act(() => new Promise((r) => setTimeout(r, 0)));

describe("the Skills pane", () => {
  it("sends one search 300 ms after the last key, and none for one character", async () => {
    const { deck } = await show({ cmd_search_skills: () => [hit("review")] });
    const pause = (ms: number) => act(() => new Promise((r) => setTimeout(r, ms)));
    await userEvent.click(screen.getByRole("button", { name: "Search quillery…" }));
    const field = screen.getByPlaceholderText("Type to search quillery…");
    await userEvent.type(field, "r ");
    await pause(400);
    expect(deck.args("cmd_search_skills")).toEqual([]);

    await userEvent.clear(field);
    await userEvent.type(field, "review");
    await pause(400);
    // One search, for the whole text: the keys before the last only restarted the wait.
    expect(deck.args("cmd_search_skills")).toEqual([{ input: { provider: "quillery", query: "review", limit: 30 } }]);
    const results = screen.getByRole("list", { name: "Search results" });
    expect(within(results).getByText("1,234 installs")).toBeTruthy();

    await userEvent.clear(field);
    await userEvent.type(field, "x");
    await pause(400);
    expect(within(results).queryByText("review")).toBeNull();
    expect(deck.args("cmd_search_skills")).toHaveLength(1);
  });

  it("stars a result once, moved to the top, and unstars it", async () => {
    const stored = favorite("review", { slug: "review-slug" });
    const { deck, directory } = await show({
      cmd_list_skill_favorites: () => ({ favorites: [favorite("lint"), stored] }),
      cmd_add_skill_favorite: () => stored,
      cmd_remove_skill_favorite: () => null,
    });
    await settle();
    await act(() => directory.star(hit("review")));
    expect(deck.args("cmd_add_skill_favorite")).toEqual([
      {
        favorite: {
          provider: "quillery",
          id: "review",
          slug: "review-slug",
          name: "review",
          source: "acme/review",
          installRef: "acme/skills@review",
          githubUrl: null,
          pageUrl: null,
          starredAt: "",
        },
      },
    ]);
    expect(directory.store.get().favorites.map((f) => f.id)).toEqual(["review", "lint"]);
    const list = screen.getByRole("list", { name: "Starred skills" });
    await userEvent.click(within(list).getAllByRole("button", { name: "Unstar" })[0]!);
    expect(deck.args("cmd_remove_skill_favorite")).toEqual([{ input: { provider: "quillery", id: "review" } }]);
    expect(directory.store.get().favorites.map((f) => f.id)).toEqual(["lint"]);
  });

  it("filters the starred skills and says when nothing matches", async () => {
    await show({ cmd_list_skill_favorites: () => ({ favorites: [favorite("review"), favorite("lint")] }) });
    const filter = await screen.findByPlaceholderText("Filter starred skills…");
    await userEvent.type(filter, " LINT ");
    expect(within(screen.getByRole("list", { name: "Starred skills" })).getAllByRole("listitem")).toHaveLength(1);
    await userEvent.type(filter, "zzz");
    expect(screen.getByText("No starred skills match “LINT zzz”.")).toBeTruthy();
  });

  it("gives way to the Tools pane when the directory is turned off", async () => {
    const { lib, manager } = await show();
    expect(screen.getByText("Starred skills")).toBeTruthy();
    lib.settings = settingsWith(["codex"], { skills: { enabled: false, favoritesPath: null } });
    await act(() => manager.refresh());
    expect(screen.queryByText("Starred skills")).toBeNull();
    expect(screen.getByRole("heading", { name: "Tools" })).toBeTruthy();
    expect(screen.queryByRole("button", { name: /^Skills/ })).toBeNull();
  });
});

describe("the Tools pane", () => {
  it("loads the catalog once, checks every tool and shows its status", async () => {
    await show({}, false);
    await screen.findByText("gh version 2.40.0");
    expect(screen.getByText("Installed")).toBeTruthy();
    expect(screen.getByText("Needs auth")).toBeTruthy();
    expect(screen.queryByRole("button", { name: "Install" })).toBeNull();
  });

  it("checks every tool on its first look also when the suite editor read the catalog before", async () => {
    const deck = installNative(native({}), {
      cmd_list_tool_catalog: () => [gh],
      cmd_check_tool: () => ({ id: "gh", installed: true, version: "gh version 2.40.0", auth: "authed", message: null }),
    });
    const toolChecks = createToolCheckState({ invoke, notices: recordNotices() });
    const [first, second] = await Promise.all([toolChecks.loadCatalog(), toolChecks.checkAllOnce()]);
    expect(first).toBe(true);
    await second;
    await toolChecks.checkAllOnce();
    expect(deck.args("cmd_list_tool_catalog")).toHaveLength(1);
    expect(deck.args("cmd_check_tool")).toEqual([{ input: { id: "gh" } }]);
    expect(toolChecks.store.get().statusById.get("gh")?.version).toBe("gh version 2.40.0");
  });

  it("offers the install page of a missing tool", async () => {
    const { deck } = await show(
      { cmd_check_tool: () => ({ id: "gh", installed: false, version: null, auth: "unknown", message: "gh: not found" }) },
      false,
    );
    await userEvent.click(await screen.findByRole("button", { name: "Install" }));
    expect(screen.getByText("gh: not found")).toBeTruthy();
    expect(deck.args("cmd_open_url")).toEqual([{ input: { url: "https://cli.github.com" } }]);
  });

  it("raises one notice and checks nothing when the catalog cannot be read", async () => {
    const { deck, notices } = await show(
      {
        cmd_list_tool_catalog: () => {
          throw "catalog unreadable";
        },
      },
      false,
    );
    await settle();
    // The pane's first look already failed once.
    notices.seen.length = 0;
    await userEvent.click(screen.getByRole("button", { name: "Refresh all" }));
    await settle();
    expect(notices.seen).toEqual([["error", "catalog unreadable"]]);
    expect(deck.args("cmd_check_tool")).toEqual([]);
  });
});

describe("the Sessions pane", () => {
  const sessions = [
    session("a", { title: "Fix login", workspace: "/src/app", messageCount: 3 }),
    session("b", { tool: "codex", title: "Refactor" }),
  ];

  it("lists a range, reads a transcript and copies it as Markdown", async () => {
    const { deck, notices } = await show({
      cmd_list_sessions: () => sessions,
      cmd_get_session: () => [{ role: "user", text: "Fix it", toolName: null, timestamp: null }],
    });
    await pane("Sessions");
    await screen.findByText("Fix login");
    expect(deck.args("cmd_list_sessions")).toEqual([{ input: { range: "today" } }]);
    expect(screen.getByRole("button", { name: "Codex" })).toBeTruthy();
    await userEvent.click(screen.getByText("Fix login"));
    await screen.findByText("Fix it");
    expect(deck.args("cmd_get_session")).toEqual([{ input: { sessionKey: "a" } }]);
    expect(screen.getByText("USER")).toBeTruthy();
    await userEvent.click(screen.getByRole("button", { name: "Copy as Markdown" }));
    const copied = deck.posted.find((m) => m.kind === "clipboard");
    expect(copied?.text).toContain("**Workspace:** /src/app");
    expect(notices.seen).toContainEqual(["success", "Copied session as Markdown"]);
  });

  it.each([
    ["today", "No local sessions in this date range. Try a wider range above."],
    ["allTime", "No local sessions found for the enabled tools."],
  ])("says what an empty %s holds", async (range, text) => {
    const { sessions: state } = await show();
    await pane("Sessions");
    await act(() => state.setRange(range as "today" | "allTime"));
    expect(screen.getByText(text)).toBeTruthy();
  });

  it("drops the tool filter once its chip is gone", async () => {
    let listed = sessions;
    const { sessions: state } = await show({ cmd_list_sessions: () => listed });
    await pane("Sessions");
    await userEvent.click(await screen.findByRole("button", { name: "Codex" }));
    expect(screen.queryByText("Fix login")).toBeNull();
    // The range now holds only Claude sessions: no chips, so no filter either.
    listed = [sessions[0]!];
    await act(() => state.setRange("last7Days"));
    expect(screen.queryByRole("group", { name: "Session tools" })).toBeNull();
    expect(screen.getByText("Fix login")).toBeTruthy();
    // Nor does it come back with the chips.
    listed = sessions;
    await act(() => state.setRange("last30Days"));
    expect(screen.getByRole("button", { name: "All" }).getAttribute("aria-pressed")).toBe("true");
    expect(screen.getByText("Fix login")).toBeTruthy();
  });

  it("shows a transcript that cannot be read in its place", async () => {
    await show({
      cmd_list_sessions: () => sessions,
      cmd_get_session: () => {
        throw { code: "session_source_unavailable", message: "Session no longer available", details: null };
      },
    });
    await pane("Sessions");
    await userEvent.click(await screen.findByText("Refactor"));
    expect(await screen.findByText("Session no longer available")).toBeTruthy();
    expect((screen.getByRole("button", { name: "Copy as Markdown" }) as HTMLButtonElement).disabled).toBe(true);
  });
});
