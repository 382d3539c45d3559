// The ids the native side gives configured sources, derived again from their labels in list
// order: the stored ids are never relied on.

export function slugOf(label: string): string {
  let out = "";
  let gap = false;
  for (const ch of label) {
    if (/^[A-Za-z0-9]$/.test(ch)) {
      if (gap && out !== "") out += "-";
      out += ch.toLowerCase();
      gap = false;
    } else {
      gap = true;
    }
  }
  return out === "" ? "source" : out;
}

/** One id per label: the first of a slug takes it as is, later ones "-2", "-3", … */
export function sourceIds(labels: readonly string[]): string[] {
  const seen = new Map<string, number>();
  return labels.map((label) => {
    const slug = slugOf(label);
    const n = (seen.get(slug) ?? 0) + 1;
    seen.set(slug, n);
    return n === 1 ? slug : `${slug}-${n}`;
  });
}
