// The Skills pane: the starred skills with their filter, and the search of the public skills
// directory in a dialog, where results are starred.

import * as RadixDialog from "@radix-ui/react-dialog";
import { ExternalLink, GitBranch, Search, Star, X } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { listen } from "../../ipc/bridge";
import { EVENTS } from "../../ipc/events";
import type { Notices } from "../../shared/notices";
import { openUrl } from "../../shared/openLinks";
import { matchesStarredFilter } from "../../shared/starredSkills";
import { useStore } from "../../shared/store";
import { Button, IconButton } from "../../shared/ui/Button";
import type { SkillFavorite, SkillSearchHit } from "../../types/model";
import { PROVIDER, isStarred, type SkillDirectoryState } from "./skillDirectoryState";

const SEARCH_DELAY_MS = 300;
const numberFormat = new Intl.NumberFormat();

export function SkillsPane({ directory, notices }: { directory: SkillDirectoryState; notices: Notices }) {
  const d = useStore(directory.store);
  const [searchOpen, setSearchOpen] = useState(false);
  const [filter, setFilter] = useState("");

  useEffect(() => {
    void directory.loadFavorites();
    return listen(EVENTS.skillsFavoritesChanged, () => void directory.loadFavorites());
  }, [directory]);

  const shown = useMemo(() => d.favorites.filter((f) => matchesStarredFilter(f, filter)), [d.favorites, filter]);

  return (
    <div className="pane">
      <div className="pane-head">
        <h1 className="pane-title">Starred skills</h1>
        <Button onClick={() => setSearchOpen(true)}>
          <Search size={14} aria-hidden />
          Search quillery…
        </Button>
      </div>
      {d.favorites.length > 0 && (
        <input
          className="ui-field ui-input pane-filter"
          placeholder="Filter starred skills…"
          aria-label="Filter starred skills…"
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
      )}
      {d.favorites.length === 0 ? (
        <p className="pane-empty">No starred skills yet. Search and star a result to reuse it across projects.</p>
      ) : shown.length === 0 ? (
        <p className="pane-empty">No starred skills match “{filter.trim()}”.</p>
      ) : (
        <ul className="skill-list" aria-label="Starred skills">
          {shown.map((f) => (
            <SkillEntry key={`${f.provider}:${f.id}`} skill={f} starred notices={notices} onStar={() => void directory.unstar(f.provider, f.id)} />
          ))}
        </ul>
      )}
      <SearchDialog open={searchOpen} onClose={() => setSearchOpen(false)} directory={directory} notices={notices} />
    </div>
  );
}

function SearchDialog({
  open,
  onClose,
  directory,
  notices,
}: {
  open: boolean;
  onClose(): void;
  directory: SkillDirectoryState;
  notices: Notices;
}) {
  const d = useStore(directory.store);
  // Every change of the query starts the wait again; only a pause sends a search.
  useEffect(() => {
    if (!open) return;
    const timer = setTimeout(() => void directory.search(), SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [open, d.query, directory]);

  return (
    <RadixDialog.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <RadixDialog.Portal>
        <RadixDialog.Overlay className="ui-dialog-overlay" />
        <RadixDialog.Content className="ui-dialog skill-search" aria-describedby={undefined}>
          <div className="pane-head">
            <RadixDialog.Title className="ui-dialog-title">Search quillery</RadixDialog.Title>
            <RadixDialog.Close asChild>
              <IconButton label="Close" icon={<X size={14} aria-hidden />} />
            </RadixDialog.Close>
          </div>
          <input
            className="ui-field ui-input"
            placeholder="Type to search quillery…"
            aria-label="Search quillery"
            autoFocus
            value={d.query}
            onChange={(e) => directory.setQuery(e.target.value)}
          />
          {d.searching && <p className="pane-empty">Searching…</p>}
          <ul className="skill-list" aria-label="Search results">
            {d.results.map((hit) => {
              const starred = isStarred(d.favorites, hit);
              return (
                <SkillEntry
                  key={hit.id}
                  skill={hit}
                  installs={hit.installs}
                  starred={starred}
                  notices={notices}
                  onStar={() => void (starred ? directory.unstar(PROVIDER, hit.id) : directory.star(hit))}
                />
              );
            })}
          </ul>
        </RadixDialog.Content>
      </RadixDialog.Portal>
    </RadixDialog.Root>
  );
}

function SkillEntry({
  skill,
  installs,
  starred,
  notices,
  onStar,
}: {
  skill: SkillFavorite | SkillSearchHit;
  installs?: number;
  starred: boolean;
  notices: Notices;
  onStar(): void;
}) {
  return (
    <li className="skill-entry">
      <div className="skill-entry-text">
        <span className="skill-name">{skill.name}</span>
        <span className="mono muted">{skill.source}</span>
      </div>
      {typeof installs === "number" && Number.isFinite(installs) && (
        <span className="badge badge-muted">{numberFormat.format(installs)} installs</span>
      )}
      {skill.pageUrl && (
        <Button size="sm" variant="ghost" onClick={() => void openUrl(skill.pageUrl!, notices)}>
          <ExternalLink size={12} aria-hidden />
          Open on quillery
        </Button>
      )}
      {skill.githubUrl && (
        <Button size="sm" variant="ghost" aria-label="Open source repo" onClick={() => void openUrl(skill.githubUrl!, notices)}>
          <GitBranch size={12} aria-hidden />
          Open on GitHub
        </Button>
      )}
      <Button size="sm" variant={starred ? "secondary" : "ghost"} onClick={onStar}>
        <Star size={12} aria-hidden fill={starred ? "currentColor" : "none"} />
        {starred ? "Unstar" : "Star"}
      </Button>
    </li>
  );
}
