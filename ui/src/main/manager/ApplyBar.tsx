import { useSelector } from "../../shared/store";
import { Button } from "../../shared/ui/Button";
import { plural } from "../../shared/vocabulary";
import { manager as defaultManager, type ManagerState } from "./managerState";

/** The staged changes and their Apply, at the bottom of the window. */
export function ApplyBar({ manager = defaultManager }: { manager?: ManagerState }) {
  const s = useSelector(manager.store, (s) => ({
    pending: s.pendingKeys.length,
    applying: s.applying,
    progress: s.progress,
  }));
  const status = s.applying ? (s.progress ? ` · applying ${s.progress.done}/${s.progress.total}` : " · applying…") : "";
  const fill = s.progress && s.progress.total > 0 ? s.progress.done / s.progress.total : 0;
  return (
    <div className="apply-bar" role="region" aria-label="Pending changes">
      <div className="apply-bar-status">
        <span aria-live="polite">
          {plural(s.pending, "pending change")}
          {status}
        </span>
        {s.applying && s.progress && (
          <div
            className="apply-progress"
            role="progressbar"
            aria-valuemin={0}
            aria-valuemax={s.progress.total}
            aria-valuenow={s.progress.done}
          >
            <div className="apply-progress-fill" style={{ width: `${fill * 100}%` }} />
          </div>
        )}
      </div>
      <div className="apply-bar-actions">
        <Button disabled={s.applying} onClick={manager.resetDesired}>
          Reset
        </Button>
        <Button variant="primary" disabled={s.applying} onClick={() => void manager.requestApply()}>
          Apply
        </Button>
      </div>
    </div>
  );
}
