// Suites in the real application: a suite created from what Codex has on, saved to the suites
// file, applied to Claude without a question, and to Cursor with the question about the skill
// added there by hand; then renamed and marked as base with the bindings file unreadable.

import assert from "node:assert/strict";
import { existsSync, lstatSync, mkdirSync, readFileSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By } from "selenium-webdriver";

import { choose, clickButton, pageText, showingThroughDialog, startDeck, waitFor, waitForText } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

function write(path, text) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

const skill = (name) => `---\nname: ${name}\ndescription: ${name} things\n---\n\n# ${name}\n`;

// Codex has "review" on, Cursor "deploy" (added there by hand); Claude has nothing.
function prepareHome(home) {
  const lib = join(home, ".velmont", "skills");
  for (const name of ["review", "deploy", "lint"]) write(join(lib, name, "SKILL.md"), skill(name));
  mkdirSync(join(home, ".codex", "skills"), { recursive: true });
  symlinkSync(join(lib, "review"), join(home, ".codex", "skills", "review"));
  mkdirSync(join(home, ".cursor", "skills"), { recursive: true });
  symlinkSync(join(lib, "deploy"), join(home, ".cursor", "skills", "deploy"));
}

describe("suites", () => {
  let deck;
  let driver;
  let home;

  before(async () => {
    deck = await startDeck({ prepareHome });
    ({ driver, home } = deck);
    await deck.mainWindow();
    await waitFor("the matrix", async () => (await driver.findElements(By.css("table.matrix"))).length > 0);
  });

  after(async () => {
    await deck?.stop();
  });

  it("creates a suite from the current tool", async () => {
    await clickButton(driver, "Create suite from current tool");
    await waitForText(driver, "the dialog", "Create suite from current");
    assert.deepEqual(await showingThroughDialog(driver, "table.matrix thead th, .install-button"), []);
    await clickButton(driver, "Create draft");
    await waitFor("the draft", async () => (await driver.findElements(By.css('[aria-label="Exclude review"]'))).length > 0);
    assert.equal((await driver.findElements(By.css('[aria-label="Include deploy"]'))).length, 1);

    const name = await driver.findElement(By.css('input[placeholder="Suite name"]'));
    await name.sendKeys("Review kit");
    await (await driver.findElement(By.css('input[placeholder="Optional description"]'))).sendKeys("What reviews need");
    await clickButton(driver, "Save");
    await waitFor("the saved suite in the rail", async () =>
      (await pageText(driver)).includes("Review kit") && (await driver.findElements(By.xpath('//button[normalize-space(.)="Apply Suite"]'))).length > 0,
    );
    const file = JSON.parse(readFileSync(join(home, ".velmont-suites.json"), "utf8"));
    assert.equal(file.suites.length, 1);
    assert.equal(file.suites[0].name, "Review kit");
    assert.equal(file.suites[0].description, "What reviews need");
    assert.deepEqual(
      file.suites[0].capabilities.map((r) => r.cap),
      ["skill:review"],
    );
    await deck.screenshot(thisFile, "1-suite-editor");
  });

  it("applies it to another tool without a question", async () => {
    await choose(driver, "Apply to tool", "Claude");
    await clickButton(driver, "Apply Suite");
    await waitForText(driver, "the apply notice", "Applied to claude · 1 added, 0 removed");
    assert.ok(existsSync(join(home, ".claude", "skills", "review", "SKILL.md")));
    await deck.screenshot(thisFile, "2-applied-to-claude");
  });

  it("asks about what was added by hand, and keeps it", async () => {
    await choose(driver, "Apply to tool", "Cursor");
    await clickButton(driver, "Apply Suite");
    await waitForText(driver, "the question", "Keep manually added capabilities?");
    const text = await pageText(driver);
    assert.ok(text.includes("These 1 item was added manually and are not in the new suite:"), text);
    assert.ok(text.includes("deploy"));
    // The suite editor's table header sticks to the top of its scroll box: the dialog's overlay
    // still dims it.
    const heads = await driver.executeScript(
      "return [...document.querySelectorAll('table.matrix thead th')].map((th) => th.innerText.trim());",
    );
    assert.deepEqual(heads, ["CAPABILITY", "SOURCE", "USAGE", "INCLUDED"]);
    assert.deepEqual(await showingThroughDialog(driver, "table.matrix thead th"), []);
    await deck.screenshot(thisFile, "3-manual-additions-question");
    await clickButton(driver, "Keep manually added");
    await waitForText(driver, "the apply notice", "Applied to cursor · 1 added, 0 removed");
    assert.ok(existsSync(join(home, ".cursor", "skills", "review")));
    assert.ok(lstatSync(join(home, ".cursor", "skills", "deploy")).isSymbolicLink());
  });

  // Each command writes the suites file and then fails on the bindings file: the rail shows
  // what the file holds all the same.
  it("shows what the suites file holds after a change that failed on the bindings file", async () => {
    writeFileSync(join(home, ".velmont-deck", "suite-bindings.json"), "{not json");
    const name = await driver.findElement(By.css('input[placeholder="Suite name"]'));
    await name.sendKeys(" 2");
    await clickButton(driver, "Save");
    await waitForText(driver, "the failure", "failed to parse suite bindings");
    const railEntry = (label) =>
      driver.executeScript(
        `return [...document.querySelectorAll(".rail-entry-title")].find((t) => t.firstChild.textContent === arguments[0])?.innerText ?? null;`,
        label,
      );
    await waitFor("the new name in the rail", async () => (await railEntry("Review kit 2")) !== null);
    await clickButton(driver, "Set as base");
    await waitFor("the base badge in the rail", async () => (await railEntry("Review kit 2"))?.includes("Base"));
    const file = JSON.parse(readFileSync(join(home, ".velmont-suites.json"), "utf8"));
    assert.deepEqual(
      file.suites.map((s) => [s.name, s.isBase]),
      [["Review kit 2", true]],
    );
    await deck.screenshot(thisFile, "4-rail-after-failed-saves");
  });
});
