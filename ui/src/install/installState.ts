// The install window's state: what it was opened for, the skills and tools picked, and the runs
// of the skills installer with their streamed output. One run at a time; a cancel stops the
// running install and every skill after it.

import { Channel, errorText, invoke } from "../ipc/bridge";
import { noticeError } from "../shared/notices";
import { loadFavorites } from "../shared/starredSkills";
import { createStore, type Store } from "../shared/store";
import { WORKSPACE_TOOLS } from "../shared/vocabulary";
import type {
  InstallContext,
  InstallScope,
  SkillFavorite,
  SkillInstallEvent,
  SourceConfig,
  ToolId,
} from "../types/model";

export type SkillStatus = "idle" | "running" | "ok" | "failed" | "cancelled";

export interface InstallSnapshot {
  context: InstallContext | null;
  target: InstallScope;
  favorites: SkillFavorite[];
  /** Starred skill id to the workspace tools picked for it; no entry for none. */
  workspacePicks: Record<string, ToolId[]>;
  libraryPicks: string[];
  sources: SourceConfig[];
  sourceId: string;
  /** A sub-path under the source's "skills/" folder, as typed. */
  destination: string;
  statuses: Record<string, SkillStatus>;
  output: string[];
  running: boolean;
  filter: string;
}

export interface InstallState {
  store: Store<InstallSnapshot>;
  takeContext(): Promise<void>;
  setTarget(target: InstallScope): void;
  setSourceId(id: string): void;
  setDestination(text: string): void;
  setFilter(text: string): void;
  pickTool(skillId: string, tool: ToolId, on: boolean): void;
  /** Adds or removes the tool for each of the given (shown) skills. */
  pickToolFor(skillIds: readonly string[], tool: ToolId, on: boolean): void;
  pickForLibrary(skillId: string, on: boolean): void;
  /** How many skills an install would run for. */
  installCount(): number;
  canInstall(): boolean;
  install(): Promise<void>;
  update(): Promise<void>;
  cancel(): Promise<void>;
}

export interface CallEnd {
  ok: boolean;
  cancelled: boolean;
}

/**
 * One installer call with its channel: each line is handed on as it arrives, and the call ends
 * with its "done" message. A rejected call hands its error text on as a line.
 */
export async function streamInstallerCall(
  cmd: string,
  input: Record<string, unknown>,
  onLine: (text: string) => void,
): Promise<CallEnd> {
  let end: CallEnd | null = null;
  const channel = new Channel<SkillInstallEvent>((m) => {
    if (m.kind === "line") onLine(m.text);
    else if (m.kind === "done" && end === null) end = { ok: m.ok, cancelled: m.cancelled };
  });
  try {
    await invoke(cmd, { input, onEvent: channel });
  } catch (e) {
    onLine(errorText(e));
    end ??= { ok: false, cancelled: false };
  } finally {
    channel.close();
  }
  // The native side ends every call it ran with "done"; a call that answered without one ran.
  return end ?? { ok: true, cancelled: false };
}

function targetFor(context: InstallContext): InstallScope {
  if (context.update) return context.update.scope;
  return context.workspaceId ? "workspace" : "library";
}

/** Drops absent values, which the update input leaves out. */
function present(fields: Record<string, string | null | undefined>): Record<string, string> {
  return Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined && v !== null)) as Record<
    string,
    string
  >;
}

export function createInstallState(): InstallState {
  const store = createStore<InstallSnapshot>({
    context: null,
    target: "workspace",
    favorites: [],
    workspacePicks: {},
    libraryPicks: [],
    sources: [],
    sourceId: "",
    destination: "",
    statuses: {},
    output: [],
    running: false,
    filter: "",
  });
  let cancelled = false;

  const appendLine = (text: string) => store.set({ output: [...store.get().output, text] });
  const setStatus = (id: string, status: SkillStatus) =>
    store.set({ statuses: { ...store.get().statuses, [id]: status } });

  function setPicks(skillId: string, tools: ToolId[]) {
    const picks = { ...store.get().workspacePicks };
    if (tools.length === 0) delete picks[skillId];
    else picks[skillId] = WORKSPACE_TOOLS.filter((t) => tools.includes(t));
    store.set({ workspacePicks: picks });
  }

  function withTool(skillId: string, tool: ToolId, on: boolean): ToolId[] {
    const now = store.get().workspacePicks[skillId] ?? [];
    return on ? [...now.filter((t) => t !== tool), tool] : now.filter((t) => t !== tool);
  }

  function installCount(): number {
    const s = store.get();
    if (s.target === "workspace") return s.favorites.filter((f) => (s.workspacePicks[f.id]?.length ?? 0) > 0).length;
    return s.favorites.filter((f) => s.libraryPicks.includes(f.id)).length;
  }

  async function run(work: () => Promise<void>) {
    cancelled = false;
    store.set({ running: true, output: [] });
    try {
      await work();
    } finally {
      store.set({ running: false });
    }
  }

  return {
    store,
    installCount,
    async takeContext() {
      try {
        const context = await invoke<InstallContext>("cmd_take_install_context");
        store.set({ context, target: targetFor(context) });
      } catch {
        // What is shown stays.
      }
      try {
        store.set({ favorites: await loadFavorites() });
      } catch (e) {
        noticeError(e);
      }
      try {
        const sources = await invoke<SourceConfig[]>("cmd_resolve_sources");
        const kept = sources.some((x) => x.id === store.get().sourceId);
        store.set({ sources, sourceId: kept ? store.get().sourceId : (sources[0]?.id ?? "") });
      } catch {
        // The list shown stays.
      }
    },
    setTarget: (target) => store.set({ target }),
    setSourceId: (sourceId) => store.set({ sourceId }),
    setDestination: (destination) => store.set({ destination }),
    setFilter: (filter) => store.set({ filter }),
    pickTool: (skillId, tool, on) => setPicks(skillId, withTool(skillId, tool, on)),
    pickToolFor(skillIds, tool, on) {
      for (const id of skillIds) setPicks(id, withTool(id, tool, on));
    },
    pickForLibrary(skillId, on) {
      const rest = store.get().libraryPicks.filter((id) => id !== skillId);
      store.set({ libraryPicks: on ? [...rest, skillId] : rest });
    },
    canInstall() {
      const s = store.get();
      return (
        installCount() > 0 && !s.running && s.context !== null && (s.target === "workspace" || s.sourceId !== "")
      );
    },
    async install() {
      const { context } = store.get();
      if (!context) return;
      await run(async () => {
        const s = store.get();
        const work =
          s.target === "workspace"
            ? s.favorites
                .filter((f) => (s.workspacePicks[f.id]?.length ?? 0) > 0)
                .map((f) => ({ skill: f, tools: s.workspacePicks[f.id]! }))
            : s.sourceId === ""
              ? []
              : s.favorites.filter((f) => s.libraryPicks.includes(f.id)).map((f) => ({ skill: f, tools: [] }));
        const statuses = { ...s.statuses };
        for (const { skill } of work) statuses[skill.id] = "idle";
        store.set({ statuses });

        for (const { skill, tools } of work) {
          if (cancelled) {
            setStatus(skill.id, "cancelled");
            continue;
          }
          setStatus(skill.id, "running");
          const input =
            s.target === "workspace"
              ? {
                  provider: skill.provider,
                  installRef: skill.installRef,
                  scope: "workspace",
                  workspaceId: context.workspaceId,
                  slug: skill.slug,
                  toolIds: tools,
                }
              : {
                  provider: skill.provider,
                  installRef: skill.installRef,
                  scope: "library",
                  sourceId: s.sourceId,
                  destSubpath: s.destination,
                  slug: skill.slug,
                  toolIds: [],
                };
          const end = await streamInstallerCall("cmd_install_skill_stream", input, appendLine);
          if (end.cancelled) cancelled = true;
          setStatus(skill.id, end.cancelled ? "cancelled" : end.ok ? "ok" : "failed");
        }
      });
    },
    async update() {
      const { context } = store.get();
      const u = context?.update;
      if (!context || !u) return;
      await run(async () => {
        const input =
          u.scope === "library"
            ? present({
                provider: u.provider,
                scope: "library",
                name: u.name,
                sourceId: u.sourceId,
                installRef: u.installRef,
                slug: u.slug,
                destSubpath: u.destSubpath,
              })
            : present({ provider: u.provider, scope: "workspace", name: u.name, workspaceId: context.workspaceId });
        await streamInstallerCall("cmd_update_skill_stream", input, appendLine);
      });
    },
    async cancel() {
      cancelled = true;
      await invoke("cmd_cancel_install").catch(() => {});
    },
  };
}
