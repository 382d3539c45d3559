import { describe, expect, it, vi } from "vitest";
import { invoke, listen } from "../ipc/bridge";
import { byCommand, installFakeDeck } from "../test/fakeDeck";
import { createFakeMedia, type FakeMedia } from "../test/fakeMedia";
import { createColorSchemeState } from "./colorScheme";

// One "window": its own root element and state, sharing the page's bridge and appearance.
function openWindow(media: FakeMedia) {
  const root = document.createElement("div");
  const state = createColorSchemeState({ root, media, invoke, listen });
  return { root, state, dark: () => root.classList.contains("dark") };
}

const storedScheme = (colorScheme: string) =>
  byCommand({ cmd_load_settings: () => ({ colorScheme }), cmd_set_color_scheme: () => null });

describe("initialize", () => {
  it("applies the stored scheme once, however often and concurrently it is called", async () => {
    const deck = installFakeDeck({ handle: storedScheme("dark") });
    const w = openWindow(createFakeMedia(false));
    const changes = vi.fn();
    w.state.subscribe(changes);

    const first = w.state.initialize();
    const second = w.state.initialize();
    expect(w.state.get().initialized).toBe(false);
    await Promise.all([first, second]);
    await w.state.initialize();

    expect(deck.invoked()).toEqual(["cmd_load_settings"]);
    expect(w.state.get()).toEqual({ preference: "dark", resolved: "dark", initialized: true });
    expect(w.dark()).toBe(true);

    // Listeners were registered once: one event, one change.
    changes.mockClear();
    window.__DECK_EVENT__!("color-scheme-changed", "light");
    expect(changes).toHaveBeenCalledOnce();
  });

  it.each([
    ["the system is dark", true],
    ["the system is light", false],
  ])("falls back to the system scheme when the settings cannot be loaded (%s)", async (_name, systemDark) => {
    installFakeDeck({
      handle: () => {
        throw { code: "settings_parse", details: null, message: "failed to parse settings: x" };
      },
    });
    const w = openWindow(createFakeMedia(systemDark));
    await w.state.initialize();
    expect(w.state.get()).toEqual({
      preference: "system",
      resolved: systemDark ? "dark" : "light",
      initialized: true,
    });
    expect(w.dark()).toBe(systemDark);
  });

  it("resolves a stored \"system\" through the media query", async () => {
    installFakeDeck({ handle: storedScheme("system") });
    const w = openWindow(createFakeMedia(true));
    await w.state.initialize();
    expect(w.state.get().resolved).toBe("dark");
  });
});

describe("following changes", () => {
  it("applies \"color-scheme-changed\" in every window and ignores a payload that is no scheme", async () => {
    installFakeDeck({ handle: storedScheme("light") });
    const media = createFakeMedia(false);
    const main = openWindow(media);
    const palette = openWindow(media);
    await Promise.all([main.state.initialize(), palette.state.initialize()]);

    window.__DECK_EVENT__!("color-scheme-changed", "dark");
    expect([main.dark(), palette.dark()]).toEqual([true, true]);
    expect(main.state.get().preference).toBe("dark");

    window.__DECK_EVENT__!("color-scheme-changed", "Dark");
    window.__DECK_EVENT__!("color-scheme-changed", null);
    expect(palette.state.get().preference).toBe("dark");
  });

  it("moves only the windows that follow the system when the system appearance changes", async () => {
    const media = createFakeMedia(false);
    installFakeDeck({ handle: storedScheme("system") });
    const following = openWindow(media);
    await following.state.initialize();
    installFakeDeck({ handle: storedScheme("light") });
    const fixed = openWindow(media);
    await fixed.state.initialize();

    media.setMatches(true);
    expect(following.state.get().resolved).toBe("dark");
    expect(following.dark()).toBe(true);
    expect(fixed.state.get()).toMatchObject({ preference: "light", resolved: "light" });
    expect(fixed.dark()).toBe(false);
  });
});

describe("savePreference", () => {
  it("stores the scheme through the native side, then applies it", async () => {
    const deck = installFakeDeck({ handle: storedScheme("light") });
    const w = openWindow(createFakeMedia(false));
    await w.state.initialize();
    await w.state.savePreference("dark");
    expect(deck.posted.at(-1)).toEqual({
      kind: "invoke",
      cmd: "cmd_set_color_scheme",
      args: { colorScheme: "dark" },
    });
    expect(w.dark()).toBe(true);
  });

  it("keeps the current scheme when storing fails", async () => {
    installFakeDeck({
      handle: byCommand({
        cmd_load_settings: () => ({ colorScheme: "light" }),
        cmd_set_color_scheme: () => {
          throw "settings locked";
        },
      }),
    });
    const w = openWindow(createFakeMedia(false));
    await w.state.initialize();
    await expect(w.state.savePreference("dark")).rejects.toBe("settings locked");
    expect(w.state.get().preference).toBe("light");
    expect(w.dark()).toBe(false);
  });
});
