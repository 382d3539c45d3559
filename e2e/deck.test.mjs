// The desktop shell under WebDriver: the main window, the bridge, the embedded pages and
// the colour scheme shared by every window.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { post, startDeck, waitFor, windowLabelled } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

describe("velmont-deck under WebDriver", () => {
  let deck;
  let driver;
  let home;

  before(async () => {
    deck = await startDeck();
    ({ driver, home } = deck);
  });

  after(async () => {
    await deck?.stop();
  });

  it("shows the main window once its UI has called cmd_show_main", async () => {
    await deck.mainWindow();
    await deck.screenshot(thisFile, "main-window");
  });

  it("runs a command round trip through the bridge", async () => {
    await driver.switchTo().window(await windowLabelled(driver, "main"));
    const loaded = await post(driver, { kind: "invoke", cmd: "cmd_load_settings", args: {} });
    assert.equal(loaded.ok.colorScheme, "system");
    assert.equal(loaded.ok.sharedRoot, join(home, ".velmont"));

    const unknown = await post(driver, { kind: "invoke", cmd: "cmd_no_such_command", args: {} });
    assert.deepEqual(unknown, { err: "Command cmd_no_such_command not found" });
  });

  it("keeps every view on the embedded pages", async () => {
    await driver.switchTo().window(await windowLabelled(driver, "main"));
    const handles = (await driver.getAllWindowHandles()).length;
    // A loopback address: a refused navigation must not reach any network.
    await driver.executeScript("window.open('http://127.0.0.1:9/'); window.location.href = 'http://127.0.0.1:9/';");
    await new Promise((r) => setTimeout(r, 500));
    assert.equal(await driver.getCurrentUrl(), "deck://app/index.html");
    assert.equal((await driver.getAllWindowHandles()).length, handles);
    assert.equal(await driver.executeScript("return typeof window.__DECK__.post;"), "function");
  });

  it("switches the colour scheme and every window follows", async () => {
    const palette = await waitFor("the palette window", () => windowLabelled(driver, "palette"));
    await driver.switchTo().window(await windowLabelled(driver, "main"));
    const set = await post(driver, { kind: "invoke", cmd: "cmd_set_color_scheme", args: { colorScheme: "dark" } });
    assert.deepEqual(set, { ok: null });

    await driver.switchTo().window(palette);
    await waitFor("the palette to turn dark", () =>
      driver.executeScript("return document.documentElement.classList.contains('dark');"),
    );
    const stored = JSON.parse(readFileSync(join(home, ".velmont-deck", "config.json"), "utf8"));
    assert.equal(stored.colorScheme, "dark");
  });
});
