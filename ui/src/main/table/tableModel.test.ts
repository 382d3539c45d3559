import { describe, expect, it } from "vitest";
import { item } from "../../test/fixtures";
import type { UsageStats } from "../../types/model";
import { buildTree, filterItems, folderPaths, foldersOf, treeRows, usageComparator, type TreeRow } from "./tableModel";

const stats = (id: string, executionCount: number, lastUsedAt: string | null): UsageStats => ({
  capabilityId: id,
  executionCount,
  successCount: executionCount,
  failureCount: 0,
  lastUsedAt,
  toolBuckets: [],
});

describe("filtering", () => {
  const team = item("skill", "lint", { sourceId: "team", sourceLabel: "Team Library" });
  const items = [item("skill", "review"), item("rule", "team-notes.md"), team];
  const none = { query: "", kind: "all" as const, source: "", enabledOnly: false };

  it.each([
    ["a query that matches only a source label", { query: " team LIBRARY " }, [team.id]],
    ["a query on the relative path", { query: "NOTES.md" }, ["rule:team-notes.md"]],
    ["a kind", { kind: "rule" as const }, ["rule:team-notes.md"]],
    ["a source", { source: "team" }, [team.id]],
    ["enabled only", { enabledOnly: true }, ["skill:review"]],
  ])("keeps what %s selects", (_name, filter, ids) => {
    const shown = filterItems(items, { ...none, ...filter }, new Set(["skill:review"]));
    expect(shown.map((i) => i.id)).toEqual(ids);
  });

  it("hands back the very list when nothing filters", () => {
    expect(filterItems(items, none, new Set())).toBe(items);
  });
});

describe("sorting", () => {
  const [a, b, c, d] = ["skill:alpha", "skill:bravo", "skill:charlie", "skill:delta"].map((id) => item("skill", id.slice("skill:".length)));
  const usage = new Map([
    [c!.id, stats(c!.id, 2, "2024-05-02T00:00:00Z")],
    [d!.id, stats(d!.id, 9, "2024-05-01T00:00:00Z")],
  ]);

  it.each([
    ["latest use, never-used last in name order", "lastUsed" as const, ["charlie", "delta", "alpha", "bravo"]],
    ["usage count, unused as 0 in name order", "usageCount" as const, ["delta", "charlie", "alpha", "bravo"]],
  ])("by %s", (_name, sort, names) => {
    expect([b!, d!, a!, c!].sort(usageComparator(sort, usage)).map((i) => i.name)).toEqual(names);
  });
});

describe("the folder tree", () => {
  const byName = usageComparator("lastUsed", new Map());
  const describeRows = (rows: TreeRow[]) =>
    rows.map((r) => (r.type === "folder" ? `${r.depth}:${r.node.path}/ (${r.node.below.length})` : `${r.depth}:${r.item.id}`));

  it("draws every item: one path held by two kinds, and an item that is also a folder", () => {
    const rows = treeRows(
      buildTree([
        item("rule", "ops/deploy.md"),
        item("command", "ops/deploy.md"),
        item("skill", "ops"),
        item("skill", "ops/nested"),
        item("skill", "solo"),
      ]),
      new Set(),
      byName,
    );
    expect(describeRows(rows)).toEqual([
      "0:ops/ (3)",
      "1:rule:ops/deploy.md",
      "1:command:ops/deploy.md",
      "1:skill:ops/nested",
      "0:skill:ops",
      "0:skill:solo",
    ]);
  });

  it("puts folders first by name, leaves closed folders shut and lists every folder with children", () => {
    const tree = buildTree([item("skill", "b/x"), item("skill", "a/deep/y"), item("skill", "top")]);
    expect(folderPaths(tree)).toEqual(["b", "a", "a/deep"]);
    expect(describeRows(treeRows(tree, new Set(["a/deep"]), byName))).toEqual([
      "0:a/ (1)",
      "1:a/deep/ (1)",
      "0:b/ (1)",
      "1:skill:b/x",
      "0:skill:top",
    ]);
  });

  it("names the folders that lead to an item, outermost first", () => {
    expect(foldersOf(item("skill", "a/b/c"))).toEqual(["a", "a/b"]);
    expect(foldersOf(item("skill", "solo"))).toEqual([]);
  });
});
