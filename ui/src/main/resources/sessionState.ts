// The AI tools' own session transcripts as the Resources view reads them: the sessions of a
// date range, the one chosen, and its messages. Nothing here writes to the tools' files.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { createStore, type Store } from "../../shared/store";
import type { SessionMessage, SessionSummary, UsageDateRange } from "../../types/model";

export interface SessionSnapshot {
  sessions: SessionSummary[];
  range: UsageDateRange;
  loading: boolean;
  loaded: boolean;
  selectedKey: string | null;
  messages: SessionMessage[];
  messagesLoading: boolean;
  messagesError: string | null;
}

export interface SessionState {
  store: Store<SessionSnapshot>;
  load(): Promise<void>;
  setRange(range: UsageDateRange): Promise<void>;
  select(key: string): Promise<void>;
  clearSelection(): void;
}

export function createSessionState({
  invoke,
  notices,
}: {
  invoke: typeof bridgeInvoke;
  notices: Notices;
}): SessionState {
  const store = createStore<SessionSnapshot>({
    sessions: [],
    range: "today",
    loading: false,
    loaded: false,
    selectedKey: null,
    messages: [],
    messagesLoading: false,
    messagesError: null,
  });
  let listGeneration = 0;

  async function load() {
    const mine = ++listGeneration;
    store.set({ loading: true });
    try {
      const sessions = await invoke<SessionSummary[]>("cmd_list_sessions", { input: { range: store.get().range } });
      if (mine === listGeneration) store.set({ sessions, loaded: true });
    } catch (e) {
      if (mine === listGeneration) notices.error(errorText(e));
    } finally {
      if (mine === listGeneration) store.set({ loading: false });
    }
  }

  async function select(key: string) {
    store.set({ selectedKey: key, messages: [], messagesLoading: true, messagesError: null });
    try {
      const messages = await invoke<SessionMessage[]>("cmd_get_session", { input: { sessionKey: key } });
      if (store.get().selectedKey === key) store.set({ messages });
    } catch (e) {
      if (store.get().selectedKey === key) store.set({ messagesError: errorText(e) });
    } finally {
      if (store.get().selectedKey === key) store.set({ messagesLoading: false });
    }
  }

  return {
    store,
    load,
    async setRange(range) {
      store.set({ range });
      await load();
    },
    select,
    clearSelection: () => store.set({ selectedKey: null, messages: [], messagesLoading: false, messagesError: null }),
  };
}

/** The main window's sessions. */
export const sessions = createSessionState({ invoke: bridgeInvoke, notices: defaultNotices });
