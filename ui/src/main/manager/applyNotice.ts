// The notice after the Manager's Apply, over every tool it touched.

/** What one Apply did, summed over its tools. */
export interface ApplyTotals {
  created: number;
  removed: number;
  /** Replaced and refreshed alike. */
  replaced: number;
  errors: number;
  /** What the apply results said the user should know, such as where an edited copy was kept. */
  notes: string[];
}

/** "Applied — 1 added · 0 removed · 2 replaced", then each note as a sentence of its own. */
export function managerApplyNotice(t: ApplyTotals): { text: string; warning: boolean } {
  const summary = `${t.created} added · ${t.removed} removed · ${t.replaced} replaced`;
  const head = t.errors > 0 ? `Applied with ${t.errors} error(s) — ${summary}` : `Applied — ${summary}`;
  const text = t.notes.length > 0 ? `${head}. ${t.notes.join(". ")}.` : head;
  return { text, warning: t.errors > 0 };
}
