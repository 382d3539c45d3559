// The Config view in the real application: a changed palette hot key saved into the settings
// file and registered, a set the native side refuses left unsaved with its message, the usage
// collector's status and a reload of its tracer hooks, and a tool switched on from its card.

import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By, Key } from "selenium-webdriver";

import { clickButton, freePort, invoke, pageText, startDeck, waitFor, waitForText } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

describe("the Config view", () => {
  let deck;
  let driver;
  let home;
  const settings = () => JSON.parse(readFileSync(join(home, ".velmont-deck", "config.json"), "utf8"));

  before(async () => {
    deck = await startDeck();
    ({ driver, home } = deck);
    await deck.mainWindow();
    await clickButton(driver, "Config");
    await waitFor("the Config view", async () => (await driver.findElements(By.css('section[aria-label="Config"]'))).length > 0);
  });

  after(async () => {
    await deck?.stop();
  });

  const field = (label) =>
    driver.findElement(By.xpath(`//section[@aria-label="Command palette"]//label[normalize-space(.)="${label}"]/following-sibling::input`));
  // Control+A through the driver leaves Control held for the keys after it; the text is
  // selected in the page instead.
  const retype = async (label, text) => {
    const input = await field(label);
    await driver.executeScript("arguments[0].focus(); arguments[0].select();", input);
    await input.sendKeys(Key.BACK_SPACE, text);
  };

  it("shows every card", async () => {
    const text = await pageText(driver);
    for (const title of [
      "Appearance",
      "Sources",
      "Editor",
      "Command palette",
      "Paste into focused app",
      "Suite file",
      "Quillery source",
      "Local usage tracing",
      "Tools",
      "Source watcher",
      "Usage telemetry",
    ])
      assert.ok(text.includes(title), title);
    await deck.screenshot(thisFile, "1-config");
  });

  it("saves a changed hot key", async () => {
    await retype("Search skills", "Cmd+Alt+Ctrl+K");
    await clickButton(driver, "Save shortcuts", 'section[aria-label="Command palette"]');
    await waitFor("the saved hot key", () => settings().paletteQuickSearchShortcuts.skills === "Cmd+Alt+Ctrl+K");
    assert.equal(settings().paletteShortcut, "Cmd+Alt+A");
    // The Manager reloads the settings and the card follows them.
    await waitFor("the field after the reload", async () => (await (await field("Search skills")).getAttribute("value")) === "Cmd+Alt+Ctrl+K");
    await deck.screenshot(thisFile, "2-hot-key-saved");
  });

  it("refuses a set with one hot key twice and keeps the saved one", async () => {
    await retype("Search commands", "Cmd+Alt+A");
    await clickButton(driver, "Save shortcuts", 'section[aria-label="Command palette"]');
    await waitForText(driver, "the refusal", "Duplicate shortcut: Cmd+Alt+A");
    assert.equal(settings().paletteQuickSearchShortcuts.commands, "Cmd+Alt+Ctrl+C");
    await deck.screenshot(thisFile, "3-hot-key-refused");
  });

  it("saves the suite file's path and resets it to the default", async () => {
    const card = await driver.findElement(By.css('section[aria-label="Suite file"]'));
    await driver.executeScript("arguments[0].scrollIntoView();", card);
    const input = await card.findElement(By.css('input[aria-label="Suite file"]'));
    await input.sendKeys("  ~/suites/team.json  ");
    await clickButton(driver, "Save", 'section[aria-label="Suite file"]');
    await waitFor("the saved path", () => settings().suitesPath === "~/suites/team.json");
    await deck.screenshot(thisFile, "5-suite-file-saved");
    await clickButton(driver, "Reset to default", 'section[aria-label="Suite file"]');
    await waitFor("the default again", () => settings().suitesPath === null);
    assert.equal(await input.getAttribute("value"), "");
  });

  it("shows the collector's status and reloads the tracer hooks", async () => {
    // The default port may be taken by another run on this machine: a settings save moves the
    // collector to a free one, and the status the hook sync returns shows it.
    const port = await freePort();
    const fresh = await invoke(driver, "cmd_load_settings");
    await invoke(driver, "cmd_save_settings", { settings: { ...fresh, usageTracing: { ...fresh.usageTracing, collectorPort: port } } });

    const card = await driver.findElement(By.css('section[aria-label="Local usage tracing"]'));
    await driver.executeScript("arguments[0].scrollIntoView();", card);
    await clickButton(driver, "Reload tracer hooks", 'section[aria-label="Local usage tracing"]');
    await waitForText(driver, "the sync's notice", "Tracer hooks synced to Codex, Claude, Cursor");
    await waitFor("the restart line", async () => (await card.getText()).includes("Hooks synced — restart"));
    const text = await card.getText();
    assert.ok(text.includes("Collector: running"), text);
    assert.ok(text.includes(`Port: ${port}`), text);
    assert.match(text, /Events: \d+ stored · \d+ resolved · \d+ unresolved/);
    await deck.screenshot(thisFile, "4-tracing");
  });

  it("switches a tool on from its card", async () => {
    await clickButton(driver, "Kiro", 'section[aria-label="Tools"]');
    await waitFor("Kiro on in the settings", () => settings().tools.kiro.enabled === true);
    assert.equal(settings().paletteQuickSearchShortcuts.skills, "Cmd+Alt+Ctrl+K");
    await waitForText(driver, "the Manager's Kiro column", "capabilities");
  });
});
