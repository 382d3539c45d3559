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

/**
 * One id per label: the first of a slug takes it as is, later ones the next free "-2", "-3", …
 * Every id handed out stays taken, suffixed ones too ("a", "a-2", "a" give a, a-2, a-3), so no
 * two sources share an id and a row always names its own source.
 */
export function sourceIds(labels: readonly string[]): string[] {
  const taken = new Set<string>();
  const lastSuffix = new Map<string, number>();
  return labels.map((label) => {
    const slug = slugOf(label);
    let id = slug;
    if (taken.has(id)) {
      let n = lastSuffix.get(slug) ?? 1;
      do {
        n += 1;
        id = `${slug}-${n}`;
      } while (taken.has(id));
      lastSuffix.set(slug, n);
    }
    taken.add(id);
    return id;
  });
}
