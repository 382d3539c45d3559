import { describe, expect, it, vi } from "vitest";
import { recordNotices } from "../../test/library";
import { createUpdateState, LAST_CHECKED_KEY, UPDATE_INTERVAL_MS, type UpdateDeps } from "./updateState";

const DAY = 86_400_000;

function memoryStorage(initial: Record<string, string> = {}) {
  const held = new Map(Object.entries(initial));
  return { getItem: (k: string) => held.get(k) ?? null, setItem: (k: string, v: string) => void held.set(k, v), held };
}

function setUp(deps: Partial<UpdateDeps> = {}) {
  const notices = recordNotices();
  let now = 1_000 * DAY;
  const check = vi.fn(async () => null as { version: string; body: string | null } | null);
  const updates = createUpdateState({
    check,
    install: async () => {},
    restart: async () => {},
    storage: memoryStorage(),
    notices,
    now: () => now,
    ...deps,
  });
  return { updates, notices, check, advance: (ms: number) => (now += ms), now: () => now };
}

describe("the update check", () => {
  it.each([
    ["a number", "12345", 12345],
    ["no number", "soon", null],
    ["nothing", undefined, null],
  ])("starts from the stored time when it is %s", (_name, stored, expected) => {
    const storage = memoryStorage(stored === undefined ? {} : { [LAST_CHECKED_KEY]: stored });
    expect(setUp({ storage }).updates.store.get().lastCheckedAt).toBe(expected);
  });

  it("checks at most once a week, counting a failed check too", async () => {
    const storage = memoryStorage();
    const failing = vi.fn(async () => {
      throw "update check failed: offline";
    });
    const { updates, advance, notices } = setUp({ storage, check: failing });
    await updates.maybeCheck();
    expect(updates.store.get()).toMatchObject({ phase: "error", error: "update check failed: offline" });
    expect(storage.held.get(LAST_CHECKED_KEY)).toBe(String(updates.store.get().lastCheckedAt));
    advance(6 * DAY);
    await updates.maybeCheck();
    expect(failing).toHaveBeenCalledTimes(1);
    advance(DAY);
    await updates.maybeCheck();
    expect(failing).toHaveBeenCalledTimes(2);
    // Silent checks never raise a notice.
    expect(notices.seen).toEqual([]);
  });

  it("runs every check asked for from the menu, with its notice", async () => {
    const { updates, check, notices } = setUp();
    await updates.check(false);
    await updates.check(false);
    expect(check).toHaveBeenCalledTimes(2);
    expect(notices.seen).toEqual([
      ["success", "Velmont Deck is up to date."],
      ["success", "Velmont Deck is up to date."],
    ]);
  });

  it("offers a dismissed update again at the next due check, not before", async () => {
    const { updates, check, advance } = setUp();
    check.mockResolvedValue({ version: "2.0.0", body: "notes" });
    await updates.maybeCheck();
    expect(updates.store.get()).toMatchObject({ phase: "available", available: { version: "2.0.0", notes: "notes" } });
    updates.dismiss();
    expect(updates.store.get()).toMatchObject({ phase: "idle", available: null });
    advance(DAY);
    await updates.maybeCheck();
    expect(updates.store.get().phase).toBe("idle");
    advance(UPDATE_INTERVAL_MS);
    await updates.maybeCheck();
    expect(updates.store.get().phase).toBe("available");
  });

  it("installs and relaunches, and reports a failed install", async () => {
    const restart = vi.fn(async () => {});
    const install = vi.fn(async () => {
      throw "signature mismatch";
    });
    const { updates, check, notices } = setUp({ install, restart });
    check.mockResolvedValue({ version: "2.0.0", body: null });
    await updates.check(true);
    await updates.install();
    expect(restart).not.toHaveBeenCalled();
    expect(updates.store.get()).toMatchObject({ phase: "error", error: "signature mismatch" });
    expect(notices.seen).toEqual([["error", "signature mismatch"]]);
  });

  it("does not start a check while one runs", async () => {
    let answer!: (v: null) => void;
    const check = vi.fn(() => new Promise<null>((r) => (answer = r)));
    const { updates } = setUp({ check });
    const first = updates.maybeCheck();
    await updates.maybeCheck(Number.MAX_SAFE_INTEGER);
    answer(null);
    await first;
    expect(check).toHaveBeenCalledTimes(1);
  });
});
