// Applying a suite to a tool, with the question about capabilities that were added to the tool
// by hand. Each window that applies suites (the main window and the palette) holds one.

import { errorText, invoke } from "../ipc/bridge";
import type { ApplySuiteResult, ToolId } from "../types/model";
import { notices as defaultNotices, type Notices } from "./notices";
import { createStore, type Store } from "./store";

export interface PendingSuiteApply {
  tool: ToolId;
  suiteId: string;
  suiteName: string;
  /** Ids of the capabilities added by hand that the suite does not hold. */
  extras: string[];
}

export interface SuiteApplySnapshot {
  pending: PendingSuiteApply | null;
  busy: boolean;
}

export interface SuiteApplyState {
  store: Store<SuiteApplySnapshot>;
  /** Applies at once when the tool has no manual additions, else opens the question. */
  request(tool: ToolId, suiteId: string, suiteName: string): Promise<void>;
  confirm(keep: boolean): Promise<void>;
  cancel(): void;
  runApply(tool: ToolId, suiteId: string, keep: boolean): Promise<void>;
}

/**
 * The notice after an apply: "Applied to codex · 3 added, 1 removed, 2 error(s)", then what the
 * apply said the user should know (where an edited copy was kept), each as a sentence.
 */
export function applyNotice(tool: ToolId, r: ApplySuiteResult): { text: string; warning: boolean } {
  const errors = r.applyResult.errors.length + r.ruleSync.errors.length + r.hookSync.errors.length;
  const parts = [`${r.applyResult.created} added`, `${r.applyResult.removed} removed`];
  if (r.skippedStale > 0) parts.push(`${r.skippedStale} stale skipped`);
  if (r.skippedAbsentSource > 0) parts.push(`${r.skippedAbsentSource} from sources not on this machine, preserved`);
  if (errors > 0) parts.push(`${errors} error(s)`);
  const head = `Applied to ${tool} · ${parts.join(", ")}`;
  const notes = r.applyResult.notes ?? [];
  const text = notes.length ? `${head}. ${notes.map((n) => (n.endsWith(".") ? n : `${n}.`)).join(" ")}` : head;
  return { text, warning: errors > 0 };
}

export function createSuiteApplyState(notices: Notices = defaultNotices): SuiteApplyState {
  const store = createStore<SuiteApplySnapshot>({ pending: null, busy: false });

  async function runApply(tool: ToolId, suiteId: string, keep: boolean) {
    store.set({ busy: true });
    try {
      const result = await invoke<ApplySuiteResult>("cmd_apply_suite", {
        input: { toolId: tool, suiteId, preserveManual: keep },
      });
      const { text, warning } = applyNotice(tool, result);
      if (warning) notices.warning(text);
      else notices.success(text);
    } catch (e) {
      notices.error(errorText(e));
    } finally {
      store.set({ busy: false });
    }
  }

  return {
    store,
    runApply,
    async request(tool, suiteId, suiteName) {
      store.set({ busy: true });
      let extras: string[];
      try {
        extras = await invoke<string[]>("cmd_suite_apply_preview", { input: { toolId: tool, suiteId } });
      } catch (e) {
        notices.error(errorText(e));
        store.set({ busy: false });
        return;
      }
      if (extras.length === 0) {
        await runApply(tool, suiteId, false);
        return;
      }
      store.set({ pending: { tool, suiteId, suiteName, extras }, busy: false });
    },
    async confirm(keep) {
      const pending = store.get().pending;
      if (!pending) return;
      store.set({ pending: null });
      await runApply(pending.tool, pending.suiteId, keep);
    },
    cancel() {
      store.set({ pending: null });
    },
  };
}
