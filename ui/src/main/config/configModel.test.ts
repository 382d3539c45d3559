import { describe, expect, it } from "vitest";
import { toolSettings } from "../../test/fixtures";
import type { ToolId, ToolSettings } from "../../types/model";
import { sourceIds } from "./sourceIds";
import { toolTargets } from "./toolTargets";

describe("source ids", () => {
  it.each([
    ["labels that differ in case and punctuation", ["Team", "team!"], ["team", "team-2"]],
    ["a label of non-ASCII letters only", ["Équipe", "日本"], ["quipe", "source"]],
    ["runs of other characters", ["  My -- Lib!! 2 "], ["my-lib-2"]],
    ["three of one slug", ["a", "A", "a."], ["a", "a-2", "a-3"]],
    ["two empty ones", ["!!", "??"], ["source", "source-2"]],
    ["a suffixed id taken by a label of its own", ["Team 2", "team", "Team"], ["team-2", "team", "team-3"]],
    ["a, a-2, a", ["a", "a-2", "a"], ["a", "a-2", "a-3"]],
  ])("%s", (_name, labels, ids) => {
    expect(sourceIds(labels)).toEqual(ids);
  });
});

describe("the targets of a tool", () => {
  const tool = (over: Partial<ToolSettings> = {}) => ({ ...toolSettings(true), ...over });
  const rowOf = (id: ToolId, t: ToolSettings, kind: string) => toolTargets(id, t).find((r) => r.kind === kind);

  it.each([
    ["kiro", tool({ hooksDir: "~/.kiro/hooks", hooksEnabled: false }), "hook", "~/.kiro/hooks", "one JSON file per hook id; projection off in settings"],
    ["claude", tool({ hooksFile: "~/.claude/settings.json", hooksEnabled: true }), "hook", "~/.claude/settings.json", "shared hooks JSON file"],
    ["openclaw", tool({ hooksFile: "~/.openclaw/hooks.json" }), "hook", null, null],
    ["claude", tool(), "hook", null, null],
    ["codex", tool(), "agent", "~/.tool/agents", "rendered as `.toml`"],
    ["antigravity", tool(), "agent", null, null],
    ["cursor", tool(), "rule", "~/.tool/rules", "symlinks under rules dir"],
    ["copilot", tool({ instructionsPath: "~/.copilot/instructions.md" }), "rule", "~/.tool/rules", "`.instructions.md` symlinks; global instructions file separate"],
    ["copilot", tool(), "rule", "~/.tool/rules", "`.instructions.md` symlinks"],
    ["kiro", tool({ instructionsPath: "~/.kiro/steering/AGENTS.md" }), "rule", "~/.kiro/steering/AGENTS.md", "managed block in steering (always included)"],
    ["codex", tool({ instructionsPath: "~/.codex/AGENTS.md" }), "rule", "~/.codex/AGENTS.md", "managed block; optional mirror at ~/.tool/rules"],
    ["claude", tool({ instructionsPath: "~/.claude/CLAUDE.md" }), "rule", "~/.claude/CLAUDE.md", "managed block"],
    ["claude", tool(), "rule", "~/.tool/rules", null],
    ["codex", tool({ commandsPath: "~/.codex/prompts" }), "command", "~/.codex/prompts", "Codex prompts dir"],
    ["kiro", tool({ commandsPath: "~/.kiro/commands" }), "command", null, null],
    ["claude", tool(), "command", null, null],
  ] as const)("%s %s: %s", (id, t, kind, path, detail) => {
    expect(rowOf(id, t, kind)).toMatchObject({ path, detail });
  });

  it("lists the five projectable kinds with their plural labels", () => {
    expect(toolTargets("codex", tool()).map((r) => r.label)).toEqual(["Skills", "Agents", "Rules", "Hooks", "Commands"]);
  });
});
