import * as Dialog from "@radix-ui/react-dialog";
import type { Ref } from "react";
import type { SuiteApplyState } from "./suiteApply";
import { useStore } from "./store";
import "./buttons.css";
import "./suiteApplyQuestion.css";

/**
 * The question a suite apply asks when the tool holds capabilities added by hand. Closing it any
 * way but its two apply buttons cancels the apply.
 */
export function SuiteApplyQuestion({
  state,
  nameOf,
  contentRef,
}: {
  state: SuiteApplyState;
  /** The name of a capability id among those the window holds; the id itself when unknown. */
  nameOf: (id: string) => string;
  /** The dialog's box, for a window that sizes itself around it. */
  contentRef?: Ref<HTMLDivElement>;
}) {
  const { pending } = useStore(state.store);
  const n = pending?.extras.length ?? 0;
  return (
    <Dialog.Root open={pending !== null} onOpenChange={(open) => !open && state.cancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="suite-question-overlay" />
        <Dialog.Content className="suite-question" ref={contentRef}>
          <Dialog.Title className="suite-question-title">Keep manually added capabilities?</Dialog.Title>
          <Dialog.Description className="suite-question-text">
            Applying “{pending?.suiteName}” to {pending?.tool} replaces the current suite. These {n} item
            {n === 1 ? " was" : "s were"} added manually and are not in the new suite:
          </Dialog.Description>
          <ul className="suite-question-extras">
            {pending?.extras.map((id) => (
              <li key={id}>{nameOf(id)}</li>
            ))}
          </ul>
          <div className="suite-question-buttons">
            <button type="button" className="button" onClick={() => state.cancel()}>
              Cancel
            </button>
            <button type="button" className="button" onClick={() => void state.confirm(false)}>
              Fully clean and override
            </button>
            <button type="button" className="button button-primary" onClick={() => void state.confirm(true)}>
              Keep manually added
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
