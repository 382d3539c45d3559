// A native side for the install window: its installer calls stream what a test's `run` sends on
// their channel.

import type { InstallContext, SkillFavorite, SkillInstallEvent } from "../types/model";
import { byCommand, installFakeDeck } from "./fakeDeck";

export type Run = (input: Record<string, unknown>, send: (m: SkillInstallEvent) => void) => unknown;

/** A native side whose installer calls stream what `run` sends on their channel. */
export function installDeck(opts: {
  context?: InstallContext | (() => InstallContext);
  favorites?: SkillFavorite[];
  sources?: { id: string; label: string; path: string }[];
  run?: Run;
  answers?: Record<string, (args: unknown) => unknown>;
}) {
  const stream = (args: unknown) => {
    const { input, onEvent } = args as { input: Record<string, unknown>; onEvent: { __channel: number } };
    const send = (m: SkillInstallEvent) => window.__DECK_CHANNEL__!(onEvent.__channel, m);
    return (
      opts.run ??
      ((_i, s) => {
        s({ kind: "line", stream: "stdout", text: "installed" });
        s({ kind: "done", ok: true, cancelled: false });
      })
    )(input, send);
  };
  return installFakeDeck({
    label: "install",
    handle: byCommand({
      cmd_take_install_context: () => (typeof opts.context === "function" ? opts.context() : (opts.context ?? {})),
      cmd_list_skill_favorites: () => ({ favorites: opts.favorites ?? [] }),
      cmd_resolve_sources: () => opts.sources ?? [{ id: "shared", label: "Shared", path: "/home/u/.velmont" }],
      cmd_install_skill_stream: stream,
      cmd_update_skill_stream: stream,
      ...opts.answers,
    }),
  });
}
