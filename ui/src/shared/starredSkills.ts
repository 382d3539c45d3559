// The user's starred skills from the public skills directory: the install window installs from
// them, the Resources view lists and stars them.

import { invoke } from "../ipc/bridge";
import type { SkillFavorite, SkillFavoritesState } from "../types/model";

export async function loadFavorites(): Promise<SkillFavorite[]> {
  const state = await invoke<SkillFavoritesState>("cmd_list_skill_favorites");
  return state.favorites;
}

/** The trimmed, lower-cased filter must occur in the name, source, slug or install reference. */
export function matchesStarredFilter(favorite: SkillFavorite, filter: string): boolean {
  const wanted = filter.trim().toLowerCase();
  if (wanted === "") return true;
  return [favorite.name, favorite.source, favorite.slug, favorite.installRef].some((f) =>
    f.toLowerCase().includes(wanted),
  );
}
