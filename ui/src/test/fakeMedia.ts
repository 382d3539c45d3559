// A controllable "(prefers-color-scheme: dark)" for jsdom, which has no matchMedia.

export interface FakeMedia extends Omit<MediaQueryList, "matches"> {
  matches: boolean;
  /** Changes the appearance and tells the listeners, as the system would. */
  setMatches(matches: boolean): void;
}

export function createFakeMedia(matches = false): FakeMedia {
  const target = new EventTarget();
  const media = Object.assign(target, {
    matches,
    media: "(prefers-color-scheme: dark)",
    onchange: null,
    addListener: () => {},
    removeListener: () => {},
    setMatches(next: boolean) {
      media.matches = next;
      target.dispatchEvent(new Event("change"));
    },
  });
  return media as unknown as FakeMedia;
}

/** The page-wide system appearance, shared by every matchMedia call in the test. */
export const systemMedia = createFakeMedia();

window.matchMedia = (() => systemMedia) as typeof window.matchMedia;
