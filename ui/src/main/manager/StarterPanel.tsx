// What an empty library shows: a starter layout to write, or a folder to add as a source.

import { useState } from "react";
import { errorText, invoke } from "../../ipc/bridge";
import { Button } from "../../shared/ui/Button";
import type { ScaffoldResult, Settings } from "../../types/model";
import { addSourceFromPicker } from "../sources";
import type { ManagerState } from "./managerState";

export function StarterPanel({ manager, settings }: { manager: ManagerState; settings: Settings }) {
  const [running, setRunning] = useState<"scaffold" | "source" | null>(null);
  const [written, setWritten] = useState<string | null>(null);
  const root = settings.sources[0]?.path ?? settings.sharedRoot;

  const busy = async (which: "scaffold" | "source", work: () => Promise<void>) => {
    setRunning(which);
    try {
      await work();
    } catch (e) {
      manager.notices.error(errorText(e));
    } finally {
      setRunning(null);
    }
  };
  const scaffold = () =>
    busy("scaffold", async () => {
      const r = await invoke<ScaffoldResult>("cmd_scaffold_demo", { input: { mode: "merge" } });
      setWritten(`Wrote ${r.written}, skipped ${r.skipped} into ${r.destinationRoot}.`);
      await manager.refresh();
    });
  const addSource = () =>
    busy("source", async () => {
      if (await addSourceFromPicker()) await manager.refresh();
    });

  return (
    <div className="starter">
      <h2>No capabilities yet</h2>
      <p>
        Bootstrap a starter shared root with example skills, agents, rules, and a hook — then enable them per tool from
        the manager.
      </p>
      <code className="starter-root">{root}</code>
      <div className="starter-actions">
        <Button variant="primary" disabled={running !== null} onClick={() => void scaffold()}>
          {running === "scaffold" ? "Working…" : "Scaffold demo resources"}
        </Button>
        <Button disabled={running !== null} onClick={() => void addSource()}>
          Add a source…
        </Button>
      </div>
      {written && <p className="starter-result">{written}</p>}
    </div>
  );
}
