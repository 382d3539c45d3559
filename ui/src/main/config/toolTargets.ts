// Where the deck writes each projectable kind for one tool, as the Tools card lists it.

import { KIND_LABELS, PROJECTABLE_KINDS } from "../../shared/vocabulary";
import type { CapabilityKind, ToolId, ToolSettings } from "../../types/model";

export interface TargetRow {
  kind: CapabilityKind;
  label: string;
  /** Null: the kind is not projected into this tool. */
  path: string | null;
  detail: string | null;
}

function target(tool: ToolId, kind: CapabilityKind, t: ToolSettings): { path: string | null; detail: string | null } {
  const none = { path: null, detail: null };
  switch (kind) {
    case "skill":
      return { path: t.skillsPath, detail: null };
    case "agent":
      if (tool === "antigravity") return none;
      return { path: t.agentsPath, detail: tool === "codex" ? "rendered as `.toml`" : null };
    case "rule":
      if (tool === "cursor" || tool === "grok") return { path: t.rulesPath, detail: "symlinks under rules dir" };
      if (tool === "copilot")
        return {
          path: t.rulesPath,
          detail: t.instructionsPath
            ? "`.instructions.md` symlinks; global instructions file separate"
            : "`.instructions.md` symlinks",
        };
      if (t.instructionsPath) {
        if (tool === "kiro") return { path: t.instructionsPath, detail: "managed block in steering (always included)" };
        if (tool === "codex" && t.rulesPath)
          return { path: t.instructionsPath, detail: `managed block; optional mirror at ${t.rulesPath}` };
        return { path: t.instructionsPath, detail: "managed block" };
      }
      return { path: t.rulesPath, detail: null };
    case "hook": {
      const path = tool === "openclaw" ? null : (t.hooksDir ?? t.hooksFile);
      if (!path) return none;
      const detail = t.hooksDir ? "one JSON file per hook id" : "shared hooks JSON file";
      return { path, detail: t.hooksEnabled ? detail : `${detail}; projection off in settings` };
    }
    case "command":
      if (["openclaw", "kiro", "copilot", "antigravity"].includes(tool) || !t.commandsPath) return none;
      return { path: t.commandsPath, detail: tool === "codex" ? "Codex prompts dir" : null };
    default:
      return none;
  }
}

export function toolTargets(tool: ToolId, settings: ToolSettings): TargetRow[] {
  return PROJECTABLE_KINDS.map((kind) => ({ kind, label: KIND_LABELS[kind], ...target(tool, kind, settings) }));
}
