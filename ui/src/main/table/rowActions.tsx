// The row menu of a capability and the mark of a skill installed through the skills
// directory. The menu is a plain button until it is first opened, so thousands of rows do
// not each carry a menu.

import { MoreHorizontal } from "lucide-react";
import { useState } from "react";
import { errorText, invoke } from "../../ipc/bridge";
import { notices } from "../../shared/notices";
import { MenuContent, MenuItem, MenuRoot, MenuSeparator, MenuTrigger } from "../../shared/ui/Menu";
import { Tooltip } from "../../shared/ui/Tooltip";
import { fileToOpen } from "../../shared/vocabulary";
import type { CapabilityItem } from "../../types/model";
import type { LockEntry } from "../manager/managerState";

/** What the menu of one row offers, read when it opens. */
export interface RowMenuContext {
  lock: LockEntry | undefined;
  /** The active workspace, for updating a workspace skill; empty when none. */
  workspaceId: string;
  /** The configured editor; null lets the system choose. */
  openWith: string | null;
  /** The tools in which the item is projected, with their targets. */
  targets: { label: string; path: string }[];
}

const PROVIDER = "quillery";

function run(cmd: string, args: Record<string, unknown>) {
  invoke(cmd, args).catch((e) => notices.error(errorText(e)));
}

export function RowMenu({ item, context }: { item: CapabilityItem; context: () => RowMenuContext }) {
  const [open, setOpen] = useState(false);
  const label = `More actions for ${item.name}`;
  const button = (onClick?: () => void) => (
    <button type="button" className="row-menu-button" aria-label={label} title="More actions" onClick={onClick}>
      <MoreHorizontal size={14} aria-hidden />
    </button>
  );
  if (!open) return button(() => setOpen(true));

  const { lock, workspaceId, openWith, targets } = context();
  const update = (() => {
    if (!lock) return null;
    if (lock.sourceId !== undefined)
      return () =>
        run("cmd_open_library_update_window", {
          provider: PROVIDER,
          installRef: lock.source,
          name: lock.name,
          sourceId: lock.sourceId,
          destSubpath: lock.destSubpath ?? "",
        });
    if (workspaceId)
      return () =>
        run("cmd_open_update_window", { workspaceId, provider: PROVIDER, installRef: lock.source, name: lock.name });
    return null;
  })();
  return (
    <MenuRoot open onOpenChange={setOpen}>
      <MenuTrigger asChild>{button()}</MenuTrigger>
      <MenuContent label={label}>
        {update && (
          <>
            <MenuItem onSelect={update}>Update via quillery</MenuItem>
            <MenuSeparator />
          </>
        )}
        <MenuItem onSelect={() => run("cmd_open_path", { input: { path: fileToOpen(item), openWith } })}>
          Open original
        </MenuItem>
        <MenuItem onSelect={() => run("cmd_reveal_path", { input: { path: item.sourcePath } })}>Reveal in Finder</MenuItem>
        {targets.map((t) => (
          <MenuItem key={t.label} onSelect={() => run("cmd_open_path", { input: { path: t.path, openWith: null } })}>
            Open in {t.label}
          </MenuItem>
        ))}
      </MenuContent>
    </MenuRoot>
  );
}

export function LockMark() {
  return (
    <Tooltip text="Installed via quillery — update from the row menu">
      <span className="badge badge-outline" tabIndex={0}>
        quillery
      </span>
    </Tooltip>
  );
}
