import { useSelector } from "../../shared/store";
import { Button } from "../../shared/ui/Button";
import { Dialog } from "../../shared/ui/Dialog";
import { manager as defaultManager, type ManagerState } from "./managerState";

/** Asked before Apply replaces real files or folders that stand where projections would go. */
export function TakeOverDialog({ manager = defaultManager }: { manager?: ManagerState }) {
  const conflicts = useSelector(manager.store, (s) => s.conflicts);
  const n = conflicts?.length ?? 0;
  return (
    <Dialog
      open={conflicts !== null}
      onDismiss={manager.cancelConflicts}
      title={`Real files block ${n} target${n === 1 ? "" : "s"}`}
      description={
        <>
          A real file or folder already exists where these capabilities would be projected. Taking over{" "}
          <strong>deletes</strong> the existing file/folder and replaces it. This cannot be undone.
        </>
      }
      actions={
        <>
          <Button onClick={() => void manager.resolveConflicts(false)}>Skip these</Button>
          <Button variant="destructive" onClick={() => void manager.resolveConflicts(true)}>
            Delete &amp; take over
          </Button>
        </>
      }
    >
      <ul className="conflict-list">
        {conflicts?.map((c) => (
          <li key={`${c.toolLabel}\u0000${c.targetPath}`}>
            <div>
              <strong>{c.name}</strong> in {c.toolLabel}
            </div>
            <code>{c.targetPath}</code>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
