// The Statistics view in the real application: uses recorded from the palette show in the
// Today and Top usage tabs, the range reloads the dashboard, and the inventory counts the
// fixture library.

import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By } from "selenium-webdriver";

import { choose, clickButton, invoke, pageText, post, startDeck, waitFor, waitForText } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

function prepareHome(home) {
  const lib = join(home, ".velmont");
  mkdirSync(join(lib, "commands"), { recursive: true });
  writeFileSync(join(lib, "commands", "ship.md"), "Ship the branch.\n");
  mkdirSync(join(lib, "skills", "review"), { recursive: true });
  writeFileSync(join(lib, "skills", "review", "SKILL.md"), "---\nname: review\ndescription: Review\n---\n");
}

describe("the Statistics view", () => {
  let deck;
  let driver;
  // The view reads the tracing status beside the library; a build without the usage
  // collector answers that no such command exists, and the view shows that failure.
  let collectorBuilt;

  before(async () => {
    deck = await startDeck({ prepareHome });
    driver = deck.driver;
    await deck.mainWindow();
    await waitFor("the matrix", async () => (await driver.findElements(By.css("table.matrix"))).length > 0);
    const probe = await post(driver, { kind: "invoke", cmd: "cmd_usage_tracing_status", args: {} });
    collectorBuilt = !(typeof probe.err === "string" && probe.err.includes("not found"));
  });

  after(async () => {
    await deck?.stop();
  });

  it("shows the palette's recorded uses", async (t) => {
    // Three uses of "ship" from the palette, as the palette records them.
    for (let i = 0; i < 3; i++)
      await invoke(driver, "cmd_record_command_palette_usage", { capabilityId: "command:ship.md", pasted: false });

    await clickButton(driver, "Statistics");
    await waitFor("the Statistics view", async () => (await driver.findElements(By.css('section[aria-label="Statistics"]'))).length > 0);
    if (!collectorBuilt) {
      await deck.screenshot(thisFile, "1-today");
      t.skip("the usage collector is not in this build");
      return;
    }
    await waitForText(driver, "today's uses", "Palette 3");
    const today = await pageText(driver);
    assert.ok(today.includes("Today's usage"), today);
    assert.ok(today.includes("ship"));
    await deck.screenshot(thisFile, "1-today");

    await clickButton(driver, "Top usage");
    await waitForText(driver, "the overview", "Terminal events");
    await choose(driver, "Usage date range", "All time");
    await waitForText(driver, "the most used", "Most used");
    assert.ok((await pageText(driver)).includes("Palette 3"));
    await deck.screenshot(thisFile, "2-top-usage");

    // Today's three uses as one bar of the day, and one bar each for the palette and for commands.
    await clickButton(driver, "Activity");
    await waitFor("the charts' bars", async () =>
      (await driver.findElements(By.css(".recharts-bar-rectangle"))).length === 3,
    );
    assert.ok((await pageText(driver)).includes("Palette"));
    await deck.screenshot(thisFile, "3-activity");
  });

  it("counts the library in the inventory", async (t) => {
    if (!collectorBuilt) {
      t.skip("the usage collector is not in this build");
      return;
    }
    await clickButton(driver, "Inventory");
    await waitForText(driver, "the inventory", "Resource inventory");
    const text = await pageText(driver);
    assert.match(text, /Total resources\s*\n?\s*\d+/);
    assert.ok(text.includes("View in Resources"));
    await deck.screenshot(thisFile, "4-inventory");
  });
});
