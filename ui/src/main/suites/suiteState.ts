// The suites of the Manager's suite scope: the stored list, the one suite being edited as a
// draft (a new one or a stored one), its agent block with the limits the native side also
// checks, and the save, delete and base-suite calls.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { createStore, type Store } from "../../shared/store";
import { cellKey, isSettingsManaged } from "../../shared/vocabulary";
import type {
  AgentSpec,
  CapabilityItem,
  SuiteCapabilityRef,
  SuiteDefinition,
  ToolCapabilityState,
  ToolId,
} from "../../types/model";

export const EMOJI_LIMIT = 16;
export const INSTRUCTIONS_LIMIT_BYTES = 32_768;
export const REQUIRED_CLIS_LIMIT = 20;

export interface AgentDraft {
  emoji: string;
  instructions: string;
  requiredClis: string[];
}

export interface SuiteDraft {
  name: string;
  description: string;
  capabilities: SuiteCapabilityRef[];
  agent: AgentDraft;
}

export interface SuiteSnapshot {
  suites: SuiteDefinition[];
  selectedId: string | null;
  isCreating: boolean;
  draft: SuiteDraft | null;
  /** The saved suite's agent version, as `vdeck agents list` reports it. */
  agentVersion: string | null;
  busy: boolean;
}

export interface SuiteDeps {
  invoke: typeof bridgeInvoke;
  notices: Notices;
}

export interface SuiteState {
  store: Store<SuiteSnapshot>;
  get(): SuiteSnapshot;
  reload(): Promise<void>;
  startCreate(): void;
  /** A new draft holding what the tool has on that the user may put into a suite. */
  startCreateFromCurrent(
    tool: ToolId,
    items: readonly CapabilityItem[],
    states: ReadonlyMap<string, ToolCapabilityState>,
    readOnlyIds: ReadonlySet<string>,
  ): void;
  selectSuite(id: string): void;
  loadAgentVersion(id: string): Promise<void>;
  cancelEdit(): void;
  setDraft(fields: Partial<Omit<SuiteDraft, "agent" | "capabilities">>): void;
  setAgent(fields: Partial<AgentDraft>): void;
  toggleRequiredCli(id: string): void;
  setCapabilities(items: readonly CapabilityItem[], on: boolean): void;
  removeCapabilities(refs: readonly SuiteCapabilityRef[]): void;
  save(): Promise<void>;
  remove(): Promise<void>;
  setBase(id: string | null): Promise<void>;
  pruneSelection(): void;
}

/** A reference names an item when the ids agree and its source, if any, is the item's by path or folder. */
export function refMatches(ref: SuiteCapabilityRef, item: Pick<CapabilityItem, "id" | "source">): boolean {
  if (ref.cap !== item.id) return false;
  return ref.source === null || ref.source.relHome === item.source.relHome || ref.source.folder === item.source.folder;
}

export function sameRef(a: SuiteCapabilityRef, b: SuiteCapabilityRef): boolean {
  if (a.cap !== b.cap) return false;
  if (a.source === null || b.source === null) return a.source === b.source;
  return a.source.relHome === b.source.relHome || a.source.folder === b.source.folder;
}

const utf8 = new TextEncoder();
export const instructionBytes = (text: string) => utf8.encode(text).length;
const codePoints = (text: string) => [...text].length;

/** The first limit the agent block breaks, as the user reads it; null when it keeps them all. */
export function agentError(agent: AgentDraft): string | null {
  if (codePoints(agent.emoji.trim()) > EMOJI_LIMIT) return `Agent emoji must be at most ${EMOJI_LIMIT} characters`;
  if (instructionBytes(agent.instructions) > INSTRUCTIONS_LIMIT_BYTES)
    return `Agent instructions must be at most ${INSTRUCTIONS_LIMIT_BYTES / 1024} KiB`;
  return null;
}

export const emojiTooLong = (emoji: string) => codePoints(emoji.trim()) > EMOJI_LIMIT;

/** The block as the suite commands take it; null when it says nothing. */
export function agentBlock(agent: AgentDraft): AgentSpec | null {
  const emoji = agent.emoji.trim();
  const instructions = agent.instructions.trim() === "" ? "" : agent.instructions;
  if (emoji === "" && instructions === "" && agent.requiredClis.length === 0) return null;
  return { emoji: emoji || null, instructions: instructions || null, requiredClis: [...agent.requiredClis] };
}

export function draftOf(suite: SuiteDefinition): SuiteDraft {
  return {
    name: suite.name,
    description: suite.description ?? "",
    capabilities: suite.capabilities.map((r) => ({ cap: r.cap, source: r.source ? { ...r.source } : null })),
    agent: {
      emoji: suite.agent?.emoji ?? "",
      instructions: suite.agent?.instructions ?? "",
      requiredClis: [...(suite.agent?.requiredClis ?? [])],
    },
  };
}

const emptyDraft = (): SuiteDraft => ({
  name: "",
  description: "",
  capabilities: [],
  agent: { emoji: "", instructions: "", requiredClis: [] },
});

export function createSuiteState({ invoke, notices }: SuiteDeps): SuiteState {
  const store = createStore<SuiteSnapshot>({
    suites: [],
    selectedId: null,
    isCreating: false,
    draft: null,
    agentVersion: null,
    busy: false,
  });
  const get = store.get;

  function pruneSelection() {
    const s = get();
    if (s.selectedId === null || s.suites.some((x) => x.id === s.selectedId)) return;
    store.set({ selectedId: null, agentVersion: null, draft: s.isCreating ? s.draft : null });
  }

  async function reload() {
    try {
      // A side that answers nothing holds no suites.
      store.set({ suites: (await invoke<SuiteDefinition[] | null>("cmd_list_suites")) ?? [] });
    } catch (e) {
      notices.error(errorText(e));
      return;
    }
    pruneSelection();
  }

  async function loadAgentVersion(id: string) {
    try {
      const version = await invoke<string>("cmd_agent_version", { suiteId: id });
      if (get().selectedId === id && !get().isCreating) store.set({ agentVersion: version });
    } catch {
      if (get().selectedId === id) store.set({ agentVersion: null });
    }
  }

  function selectSuite(id: string) {
    const s = get();
    const suite = s.suites.find((x) => x.id === id);
    if (!suite) return;
    const changed = s.selectedId !== id || s.isCreating;
    store.set({ selectedId: id, isCreating: false, draft: draftOf(suite), ...(changed ? { agentVersion: null } : {}) });
    if (changed) void loadAgentVersion(id);
  }

  function startCreate() {
    store.set({ isCreating: true, selectedId: null, agentVersion: null, draft: emptyDraft() });
  }

  function startCreateFromCurrent(
    tool: ToolId,
    items: readonly CapabilityItem[],
    states: ReadonlyMap<string, ToolCapabilityState>,
    readOnlyIds: ReadonlySet<string>,
  ) {
    const capabilities = items
      .filter((i) => states.get(cellKey(tool, i.id))?.state === "enabled" && !readOnlyIds.has(i.id) && !isSettingsManaged(i))
      .map((i) => ({ cap: i.id, source: { ...i.source } }));
    store.set({ isCreating: true, selectedId: null, agentVersion: null, draft: { ...emptyDraft(), capabilities } });
  }

  function cancelEdit() {
    const s = get();
    const stored = s.suites.find((x) => x.id === s.selectedId);
    if (s.isCreating) store.set({ isCreating: false, draft: null });
    else store.set({ draft: stored ? draftOf(stored) : null });
  }

  function updateDraft(change: (d: SuiteDraft) => SuiteDraft) {
    const draft = get().draft;
    if (draft) store.set({ draft: change(draft) });
  }

  function toggleRequiredCli(id: string) {
    updateDraft((d) => {
      const listed = d.agent.requiredClis;
      if (listed.includes(id)) return { ...d, agent: { ...d.agent, requiredClis: listed.filter((x) => x !== id) } };
      if (listed.length >= REQUIRED_CLIS_LIMIT) return d;
      return { ...d, agent: { ...d.agent, requiredClis: [...listed, id] } };
    });
  }

  function setCapabilities(items: readonly CapabilityItem[], on: boolean) {
    updateDraft((d) => {
      if (!on) return { ...d, capabilities: d.capabilities.filter((r) => !items.some((i) => refMatches(r, i))) };
      const added = items
        .filter((i) => !d.capabilities.some((r) => refMatches(r, i)))
        .map((i) => ({ cap: i.id, source: { ...i.source } }));
      return { ...d, capabilities: [...d.capabilities, ...added] };
    });
  }

  function removeCapabilities(refs: readonly SuiteCapabilityRef[]) {
    updateDraft((d) => ({ ...d, capabilities: d.capabilities.filter((r) => !refs.some((x) => sameRef(r, x))) }));
  }

  /** Runs one change of the store with `busy` held; a failure is shown and ends it. */
  async function busyWhile(work: () => Promise<void>) {
    store.set({ busy: true });
    try {
      await work();
    } catch (e) {
      notices.error(errorText(e));
    } finally {
      store.set({ busy: false });
    }
  }

  async function save() {
    const s = get();
    const draft = s.draft;
    if (!draft || draft.name.trim() === "") return;
    const invalid = agentError(draft.agent);
    if (invalid) {
      notices.error(invalid);
      return;
    }
    const description = draft.description.trim();
    const fields = {
      name: draft.name.trim(),
      // Null clears a stored description.
      description: description === "" ? null : description,
      capabilities: draft.capabilities,
      agent: agentBlock(draft.agent),
    };
    await busyWhile(async () => {
      if (s.isCreating) {
        const created = await invoke<SuiteDefinition>("cmd_create_suite", { input: fields });
        store.set({ isCreating: false, draft: null });
        await reload();
        selectSuite(created.id);
      } else if (s.selectedId !== null) {
        const id = s.selectedId;
        await invoke<SuiteDefinition>("cmd_update_suite", { input: { id, ...fields } });
        await reload();
        await loadAgentVersion(id);
      }
    });
  }

  async function remove() {
    const id = get().selectedId;
    if (id === null) return;
    await busyWhile(async () => {
      await invoke<null>("cmd_delete_suite", { id });
      store.set({ selectedId: null, draft: null, agentVersion: null });
      await reload();
    });
  }

  async function setBase(id: string | null) {
    await busyWhile(async () => {
      await invoke<null>("cmd_set_base_suite", { id });
      await reload();
      notices.success(id === null ? "Base suite cleared" : "Marked as base suite");
    });
  }

  return {
    store,
    get,
    reload,
    startCreate,
    startCreateFromCurrent,
    selectSuite,
    loadAgentVersion,
    cancelEdit,
    setDraft: (fields) => updateDraft((d) => ({ ...d, ...fields })),
    setAgent: (fields) => updateDraft((d) => ({ ...d, agent: { ...d.agent, ...fields } })),
    toggleRequiredCli,
    setCapabilities,
    removeCapabilities,
    save,
    remove,
    setBase,
    pruneSelection,
  };
}

/** The main window's suites. */
export const suites = createSuiteState({ invoke: bridgeInvoke, notices: defaultNotices });
