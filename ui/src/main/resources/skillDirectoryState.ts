// The public skills directory as one window searches it, and the user's starred skills,
// which the install window installs from.

import { errorText, invoke as bridgeInvoke } from "../../ipc/bridge";
import { notices as defaultNotices, type Notices } from "../../shared/notices";
import { loadFavorites as readFavorites } from "../../shared/starredSkills";
import { createStore, type Store } from "../../shared/store";
import type { SkillFavorite, SkillSearchHit } from "../../types/model";

export const PROVIDER = "quillery";
const SEARCH_LIMIT = 30;
const MIN_QUERY = 2;

export interface SkillDirectorySnapshot {
  query: string;
  results: SkillSearchHit[];
  favorites: SkillFavorite[];
  searching: boolean;
}

export interface SkillDirectoryState {
  store: Store<SkillDirectorySnapshot>;
  setQuery(query: string): void;
  loadFavorites(): Promise<void>;
  /** Searches for the query as it stands; a query under two characters only empties the results. */
  search(): Promise<void>;
  star(hit: SkillSearchHit): Promise<void>;
  unstar(provider: string, id: string): Promise<void>;
}

export function isStarred(favorites: readonly SkillFavorite[], hit: Pick<SkillSearchHit, "id">): boolean {
  return favorites.some((f) => f.provider === PROVIDER && f.id === hit.id);
}

export function createSkillDirectoryState({
  invoke,
  notices,
}: {
  invoke: typeof bridgeInvoke;
  notices: Notices;
}): SkillDirectoryState {
  const store = createStore<SkillDirectorySnapshot>({ query: "", results: [], favorites: [], searching: false });
  // Only the search started last may store its results.
  let generation = 0;

  async function search() {
    const query = store.get().query.trim();
    const mine = ++generation;
    if (query.length < MIN_QUERY) {
      store.set({ results: [], searching: false });
      return;
    }
    store.set({ searching: true });
    try {
      const results = await invoke<SkillSearchHit[]>("cmd_search_skills", {
        input: { provider: PROVIDER, query, limit: SEARCH_LIMIT },
      });
      if (mine === generation) store.set({ results });
    } catch (e) {
      if (mine === generation) notices.error(errorText(e));
    } finally {
      if (mine === generation) store.set({ searching: false });
    }
  }

  async function loadFavorites() {
    try {
      store.set({ favorites: await readFavorites() });
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  async function star(hit: SkillSearchHit) {
    try {
      const stored = await invoke<SkillFavorite>("cmd_add_skill_favorite", {
        favorite: {
          provider: PROVIDER,
          id: hit.id,
          slug: hit.skillId,
          name: hit.name,
          source: hit.source,
          installRef: hit.installRef,
          githubUrl: hit.githubUrl,
          pageUrl: hit.pageUrl,
          starredAt: "",
        },
      });
      const others = store.get().favorites.filter((f) => !(f.provider === stored.provider && f.id === stored.id));
      store.set({ favorites: [stored, ...others] });
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  async function unstar(provider: string, id: string) {
    try {
      await invoke<null>("cmd_remove_skill_favorite", { input: { provider, id } });
      store.set({ favorites: store.get().favorites.filter((f) => !(f.provider === provider && f.id === id)) });
    } catch (e) {
      notices.error(errorText(e));
    }
  }

  return { store, setQuery: (query) => store.set({ query }), loadFavorites, search, star, unstar };
}

/** The main window's skills directory. */
export const skillDirectory = createSkillDirectoryState({ invoke: bridgeInvoke, notices: defaultNotices });
