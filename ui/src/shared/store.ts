// The one way a window's state holders keep a snapshot and tell views about changes. A view
// that needs only a slice subscribes through a selector, so a change elsewhere in the
// snapshot does not re-render it: a matrix of thousands of cells redraws only the cell
// that was toggled.

import { useRef, useSyncExternalStore } from "react";

export interface Store<S> {
  get(): S;
  set(next: Partial<S>): void;
  subscribe(onChange: () => void): () => void;
}

export function createStore<S extends object>(initial: S): Store<S> {
  let snapshot = initial;
  const subscribers = new Set<() => void>();
  return {
    get: () => snapshot,
    set(next) {
      snapshot = { ...snapshot, ...next };
      for (const s of [...subscribers]) s();
    },
    subscribe(onChange) {
      subscribers.add(onChange);
      return () => {
        subscribers.delete(onChange);
      };
    },
  };
}

/** Compares two values, or the entries of two arrays or plain objects, by identity. */
export function shallowEqual(a: unknown, b: unknown): boolean {
  if (Object.is(a, b)) return true;
  if (typeof a !== "object" || typeof b !== "object" || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  return ka.every((k) => Object.is((a as Record<string, unknown>)[k], (b as Record<string, unknown>)[k]));
}

export function useStore<S>(store: Store<S>): S {
  return useSyncExternalStore(store.subscribe, store.get);
}

/**
 * A slice of the store's snapshot. The view re-renders only when the slice changes by
 * `equal` (shallow by default), so selectors may build small objects or arrays.
 */
export function useSelector<S, T>(
  store: Store<S>,
  select: (s: S) => T,
  equal: (a: T, b: T) => boolean = shallowEqual,
): T {
  const cache = useRef<{ snap: S; select: (s: S) => T; value: T } | null>(null);
  const read = () => {
    const snap = store.get();
    const held = cache.current;
    if (held && held.snap === snap && held.select === select) return held.value;
    const value = select(snap);
    if (held && equal(held.value, value)) {
      cache.current = { snap, select, value: held.value };
      return held.value;
    }
    cache.current = { snap, select, value };
    return value;
  };
  return useSyncExternalStore(store.subscribe, read);
}
