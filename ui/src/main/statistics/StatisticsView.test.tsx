import { act, render, screen, within } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { describe, expect, it } from "vitest";
import { invoke } from "../../ipc/bridge";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { item, settingsWith } from "../../test/fixtures";
import { installNative, native, recordNotices, type Answers } from "../../test/library";
import type { UsageDashboard, UsageTopRow, UsageTracingStatus } from "../../types/model";
import { createManagerState } from "../manager/managerState";
import { createStatisticsState } from "./statisticsState";
import { StatisticsView } from "./StatisticsView";
import { byToolText, sortUsageRows } from "./usageRows";

const review = item("skill", "review");
const ship = item("command", "ship.md");

function row(name: string, over: Partial<UsageTopRow> = {}): UsageTopRow {
  return {
    capabilityId: `skill:${name}`,
    name,
    kind: "skill",
    sourceLabel: "Shared",
    relativePath: name,
    capabilityScope: "global",
    workspaceRoot: null,
    executionCount: 1,
    lastUsedAt: null,
    toolBuckets: [],
    ...over,
  };
}

function tracing(enabled: boolean): UsageTracingStatus {
  return {
    enabled,
    collectorRunning: enabled,
    collectorPort: 47821,
    dbPath: "/home/u/.velmont-deck/usage/trace.db",
    supportedTools: ["codex", "claude"],
    storedEventCount: 0,
    resolvedEventCount: 0,
    unresolvedEventCount: 0,
    toolDiagnostics: [],
    portHeldBy: null,
  };
}

function dashboard(over: Partial<UsageDashboard> = {}): UsageDashboard {
  return {
    overview: {
      totalEvents: 4,
      terminalEvents: 3,
      resolvedEvents: 3,
      unresolvedEvents: 1,
      tracedCapabilities: 1,
      installedCountable: 2,
      unusedCountable: 1,
    },
    byKind: [{ kind: "command", executionCount: 3 }],
    bySourceTool: [{ sourceTool: "velmont-deck", executionCount: 3 }],
    byDay: [{ day: "2024-06-10", executionCount: 3 }],
    topCapabilities: [row("ship", { kind: "command", capabilityId: ship.id, executionCount: 3 })],
    todayTopCapabilities: [
      row("ship", { kind: "command", capabilityId: ship.id, executionCount: 2, toolBuckets: [{ sourceTool: "velmont-deck", executionCount: 2, successCount: 2, failureCount: 0, lastUsedAt: null }] }),
    ],
    unusedCapabilities: [{ capabilityId: review.id, name: "review", kind: "skill", sourceLabel: "Shared", relativePath: "review" }],
    byWorkspace: [],
    ...over,
  };
}

async function show(answers: Answers = {}, sources = settingsWith(["codex"]).sources) {
  const deck = installNative(
    native({ settings: settingsWith(["codex"], { sources }), scan: { items: [review, ship], errors: [], lockedSkills: [] } }),
    {
      cmd_usage_tracing_status: () => tracing(true),
      cmd_list_skill_favorites: () => ({ favorites: [] }),
      cmd_query_usage_dashboard: () => dashboard(),
      ...answers,
    },
  );
  const notices = recordNotices();
  const manager = createManagerState({ invoke, notices });
  const statistics = createStatisticsState({ invoke, notices, manager });
  render(
    <TooltipProvider>
      <StatisticsView statistics={statistics} />
    </TooltipProvider>,
  );
  await act(() => new Promise((r) => setTimeout(r, 0)));
  return { deck, notices, statistics };
}

const tab = (name: string) => userEvent.click(screen.getByRole("tab", { name }));

describe("the Statistics view", () => {
  it("shows only the inventory with tracing off, and asks for no dashboard", async () => {
    const { deck } = await show({ cmd_usage_tracing_status: () => tracing(false) }, []);
    expect(screen.getByText(/Local usage tracing is off/)).toBeTruthy();
    expect(screen.getByRole("link", { name: "Config" }).getAttribute("href")).toBe("#/config");
    expect(screen.queryByText("Today's usage")).toBeNull();
    expect(deck.args("cmd_query_usage_dashboard")).toEqual([]);
    await tab("Inventory");
    const inventory = screen.getByRole("region", { name: "Resource inventory" });
    expect(inventory.textContent).toContain("Configured sources0" + "0 sources");
    expect(inventory.textContent).toContain("Enabled tools11 of 9");
    expect(within(inventory).getByRole("link", { name: "View in Resources" }).getAttribute("href")).toBe("#/skills");
  });

  it("keeps the Today tab on today's rows while the range changes", async () => {
    const { deck } = await show();
    expect(deck.args("cmd_query_usage_dashboard")).toEqual([{ items: [review, ship], range: "last30Days" }]);
    const today = screen.getByRole("region", { name: "Today's usage" });
    expect(within(today).getByText("Uses today")).toBeTruthy();
    // A capability used only from the palette.
    expect(within(today).getByText("Palette 2")).toBeTruthy();
    expect(screen.queryByLabelText("Usage date range")).toBeNull();

    await tab("Top usage");
    await userEvent.click(screen.getByLabelText("Usage date range"));
    await userEvent.click(await screen.findByRole("option", { name: "All time" }));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(deck.args("cmd_query_usage_dashboard").at(-1)).toEqual({ items: [review, ship], range: "allTime" });
    expect(screen.getByRole("region", { name: "Usage overview" }).textContent).toContain("Used capabilities12 installed");
    await tab("Today");
    expect(within(screen.getByRole("region", { name: "Today's usage" })).getByText("2")).toBeTruthy();
  });

  it("counts the workspace's capabilities while the Manager shows a workspace", async () => {
    const lib = native({ settings: settingsWith(["codex"]), scan: { items: [review, ship], errors: [], lockedSkills: [] } });
    lib.workspace = { items: [item("skill", "local")], states: [], errors: [], lockedSkills: [] };
    const deck = installNative(lib, {
      cmd_usage_tracing_status: () => tracing(true),
      cmd_list_skill_favorites: () => ({ favorites: [] }),
      cmd_query_usage_dashboard: () => dashboard(),
    });
    const notices = recordNotices();
    const manager = createManagerState({ invoke, notices });
    await manager.refresh();
    await manager.loadWorkspace("ws-1");
    expect(manager.get().workspaceId).toBe("ws-1");
    const statistics = createStatisticsState({ invoke, notices, manager });
    const scans = deck.args("cmd_scan").length;
    await statistics.reload();
    const shown = manager.get().data!.items;
    expect(shown.map((i) => i.id)).toContain("ws::skill:local");
    expect(deck.args("cmd_query_usage_dashboard")).toEqual([{ items: shown, range: "last30Days" }]);
    expect(statistics.store.get().inventory?.total).toBe(shown.length);
    expect(deck.args("cmd_scan")).toHaveLength(scans);
  });

  it("lists the unused capabilities", async () => {
    await show();
    await tab("Unused");
    const unused = screen.getByRole("region", { name: "Installed but unused" });
    expect(within(unused).getAllByRole("row").map((r) => r.textContent)).toEqual(["CapabilitySourcePath", "SkillreviewSharedreview"]);
  });

  it("takes the counts again once a start's look has settled the stored events", async () => {
    let totals = { ...dashboard().overview, unresolvedEvents: 6 };
    await show({ cmd_query_usage_dashboard: () => dashboard({ overview: totals }) });
    await tab("Top usage");
    const overview = () => screen.getByRole("region", { name: "Usage overview" }).textContent;
    expect(overview()).toContain("Unresolved events6");
    totals = { ...totals, unresolvedEvents: 2 };
    await act(async () => window.__DECK_EVENT__!("usage-events-reconciled", null));
    await act(() => new Promise((r) => setTimeout(r, 0)));
    expect(overview()).toContain("Unresolved events2");
  });

  it("shows a failed reload as an error notice", async () => {
    const { notices, statistics } = await show({
      cmd_usage_tracing_status: () => {
        throw { code: "io", message: "settings unreadable", details: null };
      },
    });
    expect(notices.seen).toEqual([["error", "settings unreadable"]]);
    expect(statistics.store.get()).toMatchObject({ error: "settings unreadable", loading: false });
  });
});

describe("usage rows", () => {
  const rows = [
    row("b", { lastUsedAt: "2024-06-01T00:00:00Z", executionCount: 5 }),
    row("a", { lastUsedAt: null, executionCount: 9 }),
    row("c", { lastUsedAt: "2024-06-09T00:00:00Z", executionCount: 5 }),
    row("d", { lastUsedAt: null, executionCount: 1 }),
  ];
  it.each([
    ["lastUsed", ["c", "b", "a", "d"]],
    ["usageCount", ["a", "b", "c", "d"]],
  ] as const)("sort by %s", (sort, names) => {
    expect(sortUsageRows(rows, sort).map((r) => r.name)).toEqual(names);
  });

  it("names each reporting tool with its count", () => {
    const bucket = (sourceTool: string, executionCount: number) => ({ sourceTool, executionCount, successCount: 0, failureCount: 0, lastUsedAt: null });
    expect(byToolText(row("x"))).toBe("—");
    expect(byToolText(row("x", { toolBuckets: [bucket("codex", 3), bucket("velmont-deck", 1), bucket("zed", 2)] }))).toBe(
      "Codex 3 · Palette 1 · zed 2",
    );
  });
});
