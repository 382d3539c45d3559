// The notice after the Manager's Apply, over every tool it touched.

/** What one Apply did, summed over its tools. */
export interface ApplyTotals {
  created: number;
  removed: number;
  /** Replaced and refreshed alike. */
  replaced: number;
  /** Of the operations, the rules blocks and the hooks alike: each is something not written. */
  errors: number;
  /** What failed first and why; null while nothing has. */
  firstError: string | null;
  /** What the apply results said the user should know, such as where an edited copy was kept. */
  notes: string[];
}

/** One failure as the native side reports it: the file it concerns and what it says of it. */
export interface Failure {
  path: string;
  message: string;
}

// Most messages say what is wrong but not where: the file goes first unless the message names it.
const failureText = (f: Failure) => (f.message.includes(f.path) ? f.message : `${f.path}: ${f.message}`);

/** Counts the failures of one call in the totals; the first of all is named, with its file. */
export function countFailures(t: ApplyTotals, failures: readonly Failure[]) {
  const [first] = failures;
  if (!first) return;
  t.errors += failures.length;
  t.firstError ??= failureText(first);
}

// Joined as sentences; a text that ends one already gets no second full stop.
const sentences = (texts: string[]) => texts.map((s) => (s.endsWith(".") ? s : `${s}.`)).join(" ");

/**
 * What a resync or a watcher round left undone: "1 left as it is: …" with its failure, or
 * "3 left as they are. The first: …"; null when it left nothing.
 */
export function roundLeftText(failures: readonly Failure[]): string | null {
  const [first] = failures;
  if (!first) return null;
  if (failures.length === 1) return `1 left as it is: ${sentences([failureText(first)])}`;
  return `${failures.length} left as they are. The first: ${sentences([failureText(first)])}`;
}

/**
 * "Applied — 1 added · 0 removed · 2 replaced", or "Applied with 2 error(s) — …" and the first
 * error; then each note as a sentence of its own.
 */
export function managerApplyNotice(t: ApplyTotals): { text: string; warning: boolean } {
  const summary = `${t.created} added · ${t.removed} removed · ${t.replaced} replaced`;
  const head = t.errors > 0 ? `Applied with ${t.errors} error(s) — ${summary}` : `Applied — ${summary}`;
  const named = t.errors > 0 && t.firstError !== null ? [t.errors === 1 ? t.firstError : `The first: ${t.firstError}`] : [];
  const after = [...named, ...t.notes];
  return { text: after.length > 0 ? `${head}. ${sentences(after)}` : head, warning: t.errors > 0 };
}
