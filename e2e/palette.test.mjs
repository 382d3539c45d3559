// The command palette in the real application: its global hot key opens it over another
// application, the keyboard searches, Enter copies a command's body, records the use and
// hides the palette again.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By, Key } from "selenium-webdriver";

import { invoke, post, startDeck, waitFor } from "./support/deck.mjs";
import {
  clipboardText,
  focusedWindow,
  otherApplication,
  pressKeys,
  screenPicture,
  typeText,
  visibleWindows,
  xdotool,
} from "./support/screen.mjs";

const thisFile = fileURLToPath(import.meta.url);
const BODY = "npm run deploy -- --env production\n";
// The default palette hot key, "Cmd+Alt+A": Cmd is the Super key here.
const HOT_KEY = "super+alt+a";
const paletteShown = () => visibleWindows("^Command Palette$").length > 0;

// The hot keys are grabbed at the end of the application's set-up, which may still run when
// the main window shows; a press before that reaches the application in front. A press that
// missed leaves the palette hidden, so pressing again is safe.
async function pressHotKeyToOpen() {
  for (let attempt = 0; attempt < 10 && !paletteShown(); attempt++) {
    pressKeys(HOT_KEY);
    await waitFor("the palette to show", paletteShown, 2000).catch(() => {});
  }
  assert.ok(paletteShown(), "the hot key shows the palette");
}

describe("the command palette", () => {
  let deck;
  let driver;
  let other;
  // Switching the driver to a window brings it up, so each is looked up once.
  let main;
  let palette;

  before(async () => {
    deck = await startDeck({
      prepareHome(home) {
        const commands = join(home, ".velmont", "commands");
        mkdirSync(commands, { recursive: true });
        writeFileSync(join(commands, "deploy.md"), BODY);
        writeFileSync(join(commands, "lint.md"), "npm run lint\n");
      },
    });
    driver = deck.driver;
    main = await deck.mainWindow();
    other = await otherApplication("Editor");
  });

  after(async () => {
    other?.stop();
    await deck?.stop();
  });

  it("opens on its hot key over the application in front and takes the keyboard", async () => {
    screenPicture(thisFile, "1-before-hot-key");
    assert.equal(paletteShown(), false);
    assert.equal(focusedWindow(), other.id);

    await pressHotKeyToOpen();
    // The other view is the palette's.
    palette = (await driver.getAllWindowHandles()).find((h) => h !== main);
    await driver.switchTo().window(palette);
    assert.equal(await driver.executeScript("return window.__DECK__.label;"), "palette");
    await waitFor("the home list", () =>
      driver.executeScript("return document.querySelectorAll('.palette-entry').length > 0;"),
    );
    assert.equal(
      await driver.executeScript("return document.activeElement === document.querySelector('.palette-field');"),
      true,
    );
    // The window fits the panel, which sits 12 px inside it.
    const panelHeight = await driver.executeScript(
      "return Math.ceil(document.querySelector('.palette-panel').getBoundingClientRect().height);",
    );
    await waitFor("the window to fit the panel", () => {
      const [id] = visibleWindows("^Command Palette$");
      return xdotool("getwindowgeometry", id).includes(`Geometry: 680x${panelHeight + 24}`);
    });
    await deck.screenshot(thisFile, "2-opened");
    screenPicture(thisFile, "2-opened-screen", visibleWindows("^Command Palette$"));
  });

  it("finds a command as the user types", async () => {
    // Ctrl+6 enters the command mode; the keys come from the X keyboard, not the driver.
    pressKeys("ctrl+6");
    await waitFor("the command mode", () =>
      driver.executeScript("return document.querySelector('.palette-field').placeholder === 'Search commands…';"),
    );
    typeText("deploy");
    await waitFor("the typed text", () =>
      driver.executeScript("return document.querySelector('.palette-field').value === 'deploy';"),
    );
    const titles = await waitFor("the command to be listed", async () => {
      const listed = await driver.executeScript(
        "return [...document.querySelectorAll('.palette-entry-title')].map((e) => e.textContent);",
      );
      return listed.length === 1 ? listed : null;
    });
    assert.deepEqual(titles, ["deploy"]);
    await deck.screenshot(thisFile, "3-found");
    screenPicture(thisFile, "3-found-screen", visibleWindows("^Command Palette$"));
  });

  it("copies the command's body on Enter and hides", async () => {
    pressKeys("Return");
    await waitFor("the palette to hide", () => !paletteShown(), 10000);
    // With no window manager on the virtual display, nothing hands the keyboard back to the
    // application in front; a window manager would.
    xdotool("windowfocus", "--sync", other.id);
    assert.equal(await waitFor("the body on the clipboard", () => clipboardText() === BODY && BODY), BODY);
    screenPicture(thisFile, "4-after-enter");
  });

  it("has recorded the use as the palette's", async (t) => {
    await driver.switchTo().window(main);
    const settings = await invoke(driver, "cmd_load_settings");
    const scan = await invoke(driver, "cmd_scan", { input: { sources: settings.sources } });
    const command = scan.items.find((i) => i.id === "command:deploy.md");
    assert.ok(command, "the command is in the library");
    const probe = await post(driver, { kind: "invoke", cmd: "cmd_query_usage_stats", args: { items: [command] } });
    if (probe.err === "Command cmd_query_usage_stats not found") {
      t.skip("the usage store is not in this build");
      return;
    }
    const stats = await waitFor("the use to be recorded", async () => {
      const [s] = await invoke(driver, "cmd_query_usage_stats", { items: [command] });
      return s && s.executionCount > 0 ? s : null;
    });
    assert.equal(stats.executionCount, 1);
    assert.deepEqual(
      stats.toolBuckets.map((b) => b.sourceTool),
      ["velmont-deck"],
    );
  });

  it("opens again on its hot key and hides on Escape", async () => {
    await pressHotKeyToOpen();
    screenPicture(thisFile, "5-opened-again-screen", visibleWindows("^Command Palette$"));
    await driver.switchTo().window(palette);
    // The driver types into the page: without a window manager the X keyboard focus does not
    // follow a window shown a second time.
    await driver.findElement(By.css(".palette-field")).sendKeys(Key.ESCAPE);
    await waitFor("Escape to hide it", () => !paletteShown(), 10000);
  });
});
