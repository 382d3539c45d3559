// What an Apply sends for a tool: the cells the user did not stage as they stand, and of the
// tool's plan only the operations of the cells the user staged. The planner refreshes or
// removes a stale copy and repairs or removes a broken link whatever it is sent for them, and
// a stale copy may hold the user's edits: only the user's own staging may touch either.

import type { LinkState, PlannedOperation } from "../types/model";

/** Whether a cell stands projected: a stale copy or a broken link is still there, as the watcher's rounds count it. */
export function standsOn(state: LinkState | undefined): boolean {
  return state === "enabled" || state === "stale" || state === "broken";
}

/**
 * The operations of `plan` on staged items; the plan itself when it holds no other, so that it
 * goes back to cmd_apply exactly as it was answered.
 */
export function stagedOperations(plan: PlannedOperation[], staged: (itemId: string) => boolean): PlannedOperation[] {
  return plan.every((op) => staged(op.itemId)) ? plan : plan.filter((op) => staged(op.itemId));
}
