// The Manager in the real application: the fixture library against the enabled tools, a
// staged toggle applied to disk exactly as the planner plans it, the take-over question
// for a real folder at a target, an edited copy of another cell left alone by an Apply,
// every route of the main window, and an Apply into all nine tools whose calls keep referring
// to the long texts they handed over.

import assert from "node:assert/strict";
import { existsSync, lstatSync, mkdirSync, readFileSync, readlinkSync, symlinkSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By } from "selenium-webdriver";

import { invoke, showingThroughDialog, startDeck, waitFor } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

function write(path, text) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

const skill = (name, description) => `---\nname: ${name}\ndescription: ${description}\n---\n\n# ${name}\n`;

// The default source ~/.velmont with one capability of each projected kind, and a folder of
// the user's own in Claude's skills folder where the library's "deploy" would go.
function prepareHome(home) {
  const lib = join(home, ".velmont");
  write(join(lib, "skills", "review", "SKILL.md"), skill("review", "Review a change before it lands"));
  write(join(lib, "skills", "deploy", "SKILL.md"), skill("deploy", "Ship the current branch"));
  write(join(lib, "agents", "planner.md"), "---\nname: planner\ndescription: Plans work\n---\nPlan first.\n");
  write(join(lib, "rules", "terse.md"), "# Be terse\n");
  write(join(lib, "commands", "ship.md"), "---\ndescription: Ship it\n---\nShip the branch.\n");
  write(join(home, ".claude", "skills", "deploy", "NOTES.md"), "my own deploy notes\n");
}

describe("the Manager", () => {
  let deck;
  let driver;
  let home;

  before(async () => {
    deck = await startDeck({ prepareHome });
    ({ driver, home } = deck);
    await deck.mainWindow();
  });

  after(async () => {
    await deck?.stop();
  });

  const cell = (name, tool) => driver.findElement(By.css(`button[aria-label="${name} in ${tool}"]`));
  const text = () => driver.executeScript("return document.body.innerText;");
  const waitForText = (what, fragment) => waitFor(what, async () => (await text()).includes(fragment));
  const buttonNamed = (label) =>
    driver.findElement(By.xpath(`//button[normalize-space(.)="${label}"]`));

  // Records every event and every text of the apply bar the page goes through.
  const record = () =>
    driver.executeScript(`
      window.__seen = { events: [], bar: [] };
      const heard = window.__DECK_EVENT__;
      window.__DECK_EVENT__ = (name, payload) => { window.__seen.events.push({ name, payload }); heard(name, payload); };
      new MutationObserver(() => {
        const bar = document.querySelector('[aria-label="Pending changes"]');
        if (bar) window.__seen.bar.push(bar.innerText);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    `);
  const seen = () => driver.executeScript("return window.__seen;");

  it("lists the library against the enabled tools", async () => {
    await waitFor("the matrix", async () => (await driver.findElements(By.css("table.matrix"))).length > 0);
    const heads = await driver.executeScript(
      "return [...document.querySelectorAll('table.matrix thead th')].map((th) => th.innerText.trim());",
    );
    assert.deepEqual(heads, ["CAPABILITY", "SOURCE", "USAGE", "CODEX", "CLAUDE", "CURSOR", "OPENSTANDARD"]);
    const page = await text();
    for (const name of ["review", "deploy", "planner", "terse", "ship"]) assert.ok(page.includes(name), name);
    assert.match(page, /\d+ capabilities · 1 source\b/);
    await deck.screenshot(thisFile, "1-library");
  });

  it("toggles a skill on for Codex and applies it as cmd_plan plans it", async () => {
    await (await cell("review", "Codex")).click();
    await waitForText("the staged change", "1 pending change");
    assert.equal(await (await cell("review", "Codex")).getAttribute("aria-pressed"), "true");
    await deck.screenshot(thisFile, "2-staged");

    // What the planner makes of that one change, asked before anything is applied.
    const settings = await invoke(driver, "cmd_load_settings");
    const scan = await invoke(driver, "cmd_scan", { input: { sources: settings.sources } });
    const inspected = await invoke(driver, "cmd_inspect", { items: scan.items, tools: settings.tools });
    const desired = Object.fromEntries(
      inspected.states.filter((s) => s.tool === "codex").map((s) => [s.itemId, s.state === "enabled"]),
    );
    desired["skill:review"] = true;
    const planned = await invoke(driver, "cmd_plan", {
      input: { toolId: "codex", items: scan.items, desiredEnabledByItemId: desired, force: false },
    });
    assert.ok(planned.length > 0);

    await record();
    await (await buttonNamed("Apply")).click();
    await waitForText("the apply notice", "Applied — 1 added · 0 removed · 0 replaced");
    await deck.screenshot(thisFile, "3-applied");

    const target = join(home, ".codex", "skills", "review");
    assert.ok(lstatSync(target).isSymbolicLink());
    assert.equal(readlinkSync(target), join(home, ".velmont", "skills", "review"));

    const { events, bar } = await seen();
    const progress = events.filter((e) => e.name === "apply-progress").map((e) => e.payload);
    assert.deepEqual(
      progress.map((p) => p.operation),
      planned,
    );
    const last = progress.at(-1);
    assert.equal(last.operationIndex + 1, last.totalOperations);
    assert.ok(
      bar.some((t) => t.includes(`applying ${last.totalOperations}/${last.totalOperations}`)),
      `the apply bar showed ${JSON.stringify(bar)}`,
    );
    assert.equal(await (await cell("review", "Codex")).getAttribute("aria-pressed"), "true");
  });

  it("asks before a real folder at a target is deleted", async () => {
    const own = join(home, ".claude", "skills", "deploy");
    await (await cell("deploy", "Claude")).click();
    await (await buttonNamed("Apply")).click();
    await waitForText("the take-over question", "Real files block 1 target");
    assert.ok((await text()).includes(own));
    assert.equal(readFileSync(join(own, "NOTES.md"), "utf8"), "my own deploy notes\n");
    // The matrix's sticky header and what stands beside the notices are under the overlay.
    assert.deepEqual(
      await showingThroughDialog(driver, 'table.matrix thead th, .install-button, [aria-label="Pending changes"]'),
      [],
    );
    await deck.screenshot(thisFile, "4-take-over-question");

    // Skipped: the folder stays the user's.
    await (await buttonNamed("Skip these")).click();
    await waitFor("the question to close", async () => !(await text()).includes("Real files block"));
    await waitForText("the skipped apply", "Applied — 0 added · 0 removed · 0 replaced");
    assert.ok(lstatSync(own).isDirectory());
    assert.ok(existsSync(join(own, "NOTES.md")));

    // Taken over: the folder goes and a managed copy of the library's skill takes its place.
    await waitFor("the reload", async () => (await (await cell("deploy", "Claude")).getAttribute("aria-pressed")) === "false");
    await (await cell("deploy", "Claude")).click();
    await (await buttonNamed("Apply")).click();
    await waitForText("the take-over question again", "Real files block 1 target");
    await (await buttonNamed("Delete & take over")).click();
    await waitFor("the take-over on disk", () => !existsSync(join(own, "NOTES.md")) && existsSync(join(own, "SKILL.md")));
    await waitForText("the take-over's apply notice", "Applied — 0 added · 0 removed · 1 replaced");
    await waitFor("the reload", async () => !(await text()).includes("pending change"));
    assert.equal(await (await cell("deploy", "Claude")).getAttribute("aria-pressed"), "true");
    await deck.screenshot(thisFile, "5-taken-over");
  });

  it("leaves an edited copy of another skill byte for byte", async () => {
    // The take-over left a managed copy of deploy in Claude; the user edits it, so it is stale.
    const copy = join(home, ".claude", "skills", "deploy", "SKILL.md");
    const edited = `${readFileSync(copy, "utf8")}\nMy own step.\n`;
    writeFileSync(copy, edited);
    await (await driver.findElement(By.css('button[aria-label="Refresh resources and usage"]'))).click();
    const stale = 'button[aria-label="Stale copy of deploy in Claude. Open recovery actions."]';
    await waitFor("the stale cell", async () => (await driver.findElements(By.css(stale))).length > 0);

    await (await cell("review", "Claude")).click();
    await waitForText("the staged change", "1 pending change");
    await (await buttonNamed("Apply")).click();
    await waitFor("the apply and its reload", async () => {
      const page = await text();
      return !page.includes("pending change") && (await (await cell("review", "Claude")).getAttribute("aria-pressed")) === "true";
    });
    assert.ok(existsSync(join(home, ".claude", "skills", "review", "SKILL.md")));
    assert.equal(readFileSync(copy, "utf8"), edited);
    assert.equal((await driver.findElements(By.css(stale))).length, 1);
    assert.ok(!(await text()).includes("1 removed"));
    await deck.screenshot(thisFile, "5b-stale-copy-kept");
  });

  it("opens every route of the main window", async () => {
    const selectedTab = () =>
      driver.executeScript("return document.querySelector('[role=tab][aria-selected=true]').innerText;");
    for (const [tab, shot] of [
      ["Resources", "6-route-resources"],
      ["Statistics", "7-route-statistics"],
      ["Config", "8-route-config"],
    ]) {
      await (await driver.findElement(By.xpath(`//*[@role="tab"][normalize-space(.)="${tab}"]`))).click();
      await waitFor(`the ${tab} view`, async () => (await selectedTab()) === tab);
      await waitFor(`the ${tab} frame`, async () => (await driver.findElements(By.css(`section[aria-label="${tab}"]`))).length > 0);
      await deck.screenshot(thisFile, shot);
    }
    // The suites route is the Manager in suite scope; the rail's Global leads back.
    await driver.executeScript("window.location.hash = '#/suites';");
    await waitFor("the Manager tab", async () => (await selectedTab()) === "Manager");
    await waitFor("suite scope", async () => (await driver.findElements(By.css("table.matrix"))).length === 0);
    await driver.executeScript("window.location.hash = '#/nowhere';");
    await waitFor("the Manager for an unknown route", async () => (await selectedTab()) === "Manager");
    await (await driver.findElement(By.xpath('//nav[@aria-label="Scope"]//button[.//*[normalize-space(.)="Global"]]'))).click();
    await waitFor("the matrix again", async () => (await driver.findElements(By.css("table.matrix"))).length > 0);
    await deck.screenshot(thisFile, "9-route-manager");
  });
});

// Hook files the program may not write: a Grok hook file of the user's own with empty hooks,
// which the program cannot show it emptied, and a Claude settings file that is not JSON.
// Switching the library's hook on there writes nothing, and the Apply's notice says so,
// naming the file, instead of a plain "Applied".
describe("the Manager's Apply where a tool's hook file is refused", () => {
  const grokOwn = '{\n  "hooks": {}\n}\n';
  const claudeBroken = '{"hooks": {"Stop": [\n';
  let deck;
  let driver;
  let home;

  before(async () => {
    deck = await startDeck({
      prepareHome: (home) => {
        write(
          join(home, ".velmont", "hooks", "lint", "hook.json"),
          JSON.stringify({ id: "lint", command: "${HOOK_DIR}/lint.sh", events: [{ name: "SessionEnd" }], targets: ["claude", "grok"] }),
        );
        write(join(home, ".velmont", "hooks", "lint", "lint.sh"), "#!/bin/sh\nexit 0\n");
        write(join(home, ".grok", "hooks", "lint.json"), grokOwn);
      },
    });
    ({ driver, home } = deck);
    await deck.mainWindow();
    const settings = await invoke(driver, "cmd_load_settings");
    const tools = { ...settings.tools, grok: { ...settings.tools.grok, enabled: true } };
    await invoke(driver, "cmd_save_settings", { settings: { ...settings, tools } });
    // Broken once the settings are saved: the save writes the usage tracer's hooks there.
    write(join(home, ".claude", "settings.json"), claudeBroken);
    await driver.navigate().refresh();
    await deck.mainWindow();
    await waitFor("the matrix", async () => (await driver.findElements(By.css("table.matrix"))).length > 0);
  });

  after(async () => {
    await deck?.stop();
  });

  const text = () => driver.executeScript("return document.body.innerText;");
  // The notices shown now, each as its tone and text.
  const notices = () =>
    driver.executeScript(
      "return [...document.querySelectorAll('[data-sonner-toast]')].map((t) => [t.getAttribute('data-type'), t.innerText.trim()]);",
    );

  for (const [tool, file, content, shot] of [
    ["Grok", [".grok", "hooks", "lint.json"], grokOwn, "11-refused-grok-hook"],
    ["Claude", [".claude", "settings.json"], claudeBroken, "12-refused-claude-settings"],
  ]) {
    it(`warns that the hook was not written into ${tool}'s file, naming it`, async () => {
      const path = join(home, ...file);
      const cell = 'button[aria-label="lint in ' + tool + '"]';
      await waitFor(`the hook's cell in ${tool}`, async () => (await driver.findElements(By.css(cell))).length > 0);
      assert.equal(await (await driver.findElement(By.css(cell))).getAttribute("aria-pressed"), "false");
      await (await driver.findElement(By.css(cell))).click();
      await waitFor("the staged change", async () => (await text()).includes("1 pending change"));
      await (await driver.findElement(By.xpath('//button[normalize-space(.)="Apply"]'))).click();
      // A file of the user's at the target is asked about first; taking it over changes nothing here.
      const asked = await waitFor("the question or the notice", async () => {
        const page = await text();
        return page.includes("Real files block") ? "question" : page.includes("Applied") ? "notice" : null;
      });
      if (asked === "question") await (await driver.findElement(By.xpath('//button[normalize-space(.)="Delete & take over"]'))).click();
      const [notice] = await waitFor("the Apply's notice", async () => {
        const shown = (await notices()).filter(([, t]) => t.includes("Applied"));
        return shown.length > 0 ? shown : null;
      });
      await deck.screenshot(thisFile, shot);
      assert.equal(notice[0], "warning", `the notice: ${JSON.stringify(notice)}`);
      assert.match(notice[1], /^Applied with 1 error\(s\) — 0 added · 0 removed · 0 replaced\./);
      assert.ok(notice[1].includes(path), `the notice names ${path}: ${notice[1]}`);
      assert.equal(readFileSync(path, "utf8"), content);
      await waitFor("the reload", async () => !(await text()).includes("pending change"));
      assert.equal(await (await driver.findElement(By.css(cell))).getAttribute("aria-pressed"), "false");
      // Out of the way of the next Apply's notice.
      await driver.executeScript("document.querySelectorAll('[data-sonner-toast] button[aria-label=\"Close toast\"]').forEach((b) => b.click());");
      await waitFor("the notice to go", async () => (await notices()).every(([, t]) => !t.includes("Applied")));
    });
  }
});

// A library of a thousand skills in groups of fifty, staged in every one of the nine tools: each
// tool's wanted map is long enough to be handed over like the item list, and the native side
// keeps a few such texts only.
describe("the Manager's Apply into all nine tools", () => {
  let deck;
  let driver;

  before(async () => {
    deck = await startDeck({
      prepareHome: (home) => {
        for (let i = 0; i < 1000; i++)
          write(join(home, ".velmont", "skills", `group-${i % 20}`, `skill-${i}`, "SKILL.md"), skill(`skill-${i}`, `Thing ${i}`));
      },
    });
    driver = deck.driver;
    await deck.mainWindow();
    const settings = await invoke(driver, "cmd_load_settings");
    const tools = Object.fromEntries(Object.entries(settings.tools).map(([id, t]) => [id, { ...t, enabled: true }]));
    await invoke(driver, "cmd_save_settings", { settings: { ...settings, tools } });
    await driver.navigate().refresh();
    await deck.mainWindow();
  });

  after(async () => {
    await deck?.stop();
  });

  const text = () => driver.executeScript("return document.body.innerText;");

  it("refers to the item list it handed over in every call, never sending it again", async () => {
    // The cells of the first row drawn, one per tool.
    const labels = await waitFor(
      "a row of the matrix in nine tools",
      () =>
        driver.executeScript(`
          for (const row of document.querySelectorAll("table.matrix tbody tr")) {
            const cells = [...row.querySelectorAll("button.toggle:not(.group)")].map((b) => b.getAttribute("aria-label"));
            if (cells.length === 9) return cells;
          }
          return null;`),
      60000,
    );
    // Every reply the page is given, as it reaches the page's bridge.
    await driver.executeScript(`
      window.__replies = [];
      const handler = window.webkit.messageHandlers.deck;
      const post = handler.postMessage.bind(handler);
      handler.postMessage = (message) => post(message).then((reply) => (window.__replies.push(reply), reply));
    `);
    for (const label of labels) await (await driver.findElement(By.css(`button[aria-label="${label}"]`))).click();
    await waitFor("the staged cells", async () => (await text()).includes("pending change"));
    await (await driver.findElement(By.xpath('//button[normalize-space(.)="Apply"]'))).click();
    await waitFor("the apply notice", async () => /Applied — [1-9]\d* added/.test(await text()), 120000);
    await deck.screenshot(thisFile, "10-nine-tools-applied");
    const replies = await driver.executeScript("return window.__replies;");
    assert.ok(replies.length > 9 * 3, `replies seen: ${replies.length}`);
    assert.deepEqual(replies.filter((r) => r.includes('"kept_text_missing"')), []);
  });
});

// A skill the user keeps where Claude Code reads it, linked into the library as many start: the
// cell says that Claude already reads the library's own item there, and its menu offers only the
// ways to its files, no toggle and no take-over that could delete the skill.
describe("the Manager where the library's own item stands at a tool's target", () => {
  let deck;
  let driver;
  let home;

  before(async () => {
    deck = await startDeck({
      prepareHome: (h) => {
        write(join(h, ".claude", "skills", "kept", "SKILL.md"), skill("kept", "Kept where Claude reads it"));
        write(join(h, ".claude", "skills", "kept", "notes.md"), "the user's notes\n");
        mkdirSync(join(h, ".velmont", "skills"), { recursive: true });
        symlinkSync(join(h, ".claude", "skills", "kept"), join(h, ".velmont", "skills", "kept"));
      },
    });
    ({ driver, home } = deck);
    await deck.mainWindow();
  });

  after(async () => {
    await deck?.stop();
  });

  it("says the tool reads it there and offers nothing that writes there", async () => {
    const reads = 'button[aria-label^="kept in Claude: Claude already reads the library\'s own item here"]';
    await waitFor("the library item's cell", async () => (await driver.findElements(By.css(reads))).length > 0);
    const button = await driver.findElement(By.css(reads));
    assert.equal(await button.getAttribute("aria-pressed"), "true");
    await button.click();
    const items = () =>
      driver.executeScript("return [...document.querySelectorAll('[role=menuitem]')].map((m) => m.innerText.trim());");
    await waitFor("its menu", async () => (await items()).length > 0);
    assert.deepEqual(await items(), ["Open source", "Reveal target"]);
    const page = await driver.executeScript("return document.body.innerText;");
    assert.ok(page.includes("Velmont Deck writes and removes nothing there."), page);
    await deck.screenshot(thisFile, "11-library-item-at-target");
    assert.equal(readFileSync(join(home, ".claude", "skills", "kept", "notes.md"), "utf8"), "the user's notes\n");
  });
});
