// The install window in the real application: opened for a project, over the main window, it
// installs two starred skills one after another through a fake `npx` and streams its lines; a
// cancel stops a slow install and leaves the skill after it undone.

import assert from "node:assert/strict";
import { chmodSync, mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By } from "selenium-webdriver";

import { invoke, post, startDeck, waitFor } from "./support/deck.mjs";
import { visibleWindows, windowGeometry, xdotool } from "./support/screen.mjs";

const thisFile = fileURLToPath(import.meta.url);

// Stands for `npx skills@… add <ref> …`: names what it installs line by line. A reference
// that names "slow" waits long enough to be cancelled.
const FAKE_NPX = `#!/bin/sh
echo "fake npx: $*"
case "$*" in
  *slow*) echo "fetching slowly"; sleep 60 ;;
esac
echo "Installed $4 in $(basename "$PWD")"
exit 0
`;

// The user's login shell: its PATH puts the fake tools first.
const fakeLoginShell = (bin) => `#!/bin/sh
PATH="${bin}:/usr/bin:/bin"
export PATH
shift
exec /bin/sh -c "$1"
`;

function favorite(id) {
  return {
    provider: "quillery",
    id: `acme/skills/${id}`,
    slug: id,
    name: id,
    source: "acme/skills",
    installRef: `acme/${id}`,
    githubUrl: null,
    pageUrl: null,
    starredAt: "",
  };
}

describe("the install window", () => {
  let deck;
  let driver;
  let main;
  let install;

  before(async () => {
    deck = await startDeck({
      prepareHome(home) {
        const bin = join(home, "fake-bin");
        mkdirSync(bin, { recursive: true });
        writeFileSync(join(bin, "npx"), FAKE_NPX);
        chmodSync(join(bin, "npx"), 0o755);
        const shell = join(home, "login-shell");
        writeFileSync(shell, fakeLoginShell(bin));
        chmodSync(shell, 0o755);
        const project = join(home, "proj");
        mkdirSync(project, { recursive: true });
        mkdirSync(join(home, ".velmont-deck"), { recursive: true, mode: 0o700 });
        writeFileSync(
          join(home, ".velmont-deck", "state.json"),
          JSON.stringify({
            workspaceTargets: [{ id: "w1", label: "proj", dir: project, lastUsedAt: "2026-01-01T00:00:00Z" }],
            workspaceActiveId: "w1",
          }),
        );
        return { SHELL: shell };
      },
    });
    driver = deck.driver;
    main = await deck.mainWindow();
  });

  after(async () => {
    await deck?.stop();
  });

  // The page's own click: the driver's pointer does not reach a window shown over the main one
  // on a display without a window manager.
  const press = (element) => driver.executeScript("arguments[0].click();", element);

  /** Clicks the button with this text in the install window. */
  async function click(text) {
    const buttons = await driver.findElements(By.css("button"));
    for (const b of buttons) if ((await b.getText()) === text) return press(b);
    throw new Error(`no button "${text}"`);
  }

  const outputText = () =>
    driver.executeScript("const o = document.querySelector('.install-output-text'); return o ? o.textContent : '';");
  const statusOf = (name) =>
    driver.executeScript(
      `const row = [...document.querySelectorAll('.install-matrix tbody tr')].find((r) => r.querySelector('.install-skill-name').textContent === arguments[0]);
       const s = row && row.querySelector('.install-status[role=img]');
       return s ? s.getAttribute('aria-label') : null;`,
      name,
    );
  const check = async (label) => press(await driver.findElement(By.css(`[aria-label="${label}"]`)));

  it("opens for a project over the main window, with the starred skills to pick from", async (t) => {
    await driver.switchTo().window(main);
    // Away from the middle of the screen, where a window centred on the screen would also be.
    const mainWindow = await waitFor("the main window on the screen", () => visibleWindows("^Velmont Deck$")[0]);
    xdotool("windowmove", "--sync", mainWindow, "40", "30");
    const probe = await post(driver, { kind: "invoke", cmd: "cmd_open_install_window", args: { workspaceId: "w1" } });
    if (probe.err === "Command cmd_open_install_window not found") {
      t.skip("the installer is not in this build");
      return;
    }
    // Each new star goes first: the list reads lint, docs, slow, late.
    for (const id of ["late", "slow", "docs", "lint"]) await invoke(driver, "cmd_add_skill_favorite", { favorite: favorite(id) });
    assert.deepEqual(probe, { ok: null });

    install = await waitFor("the install window", async () => {
      for (const handle of await driver.getAllWindowHandles()) {
        if (handle === main) continue;
        await driver.switchTo().window(handle);
        if ((await driver.executeScript("return window.__DECK__.label;")) === "install") return handle;
      }
      return null;
    });
    const installWindow = await waitFor("the install window on the screen", () => visibleWindows("^Install Skills$")[0]);
    const centre = ({ x, y, width, height }) => ({ x: x + width / 2, y: y + height / 2 });
    const [over, under] = [centre(windowGeometry(installWindow)), centre(windowGeometry(mainWindow))];
    assert.ok(Math.abs(over.x - under.x) <= 2 && Math.abs(over.y - under.y) <= 2, `${JSON.stringify({ over, under })}`);
    // The starred skills were added after the window took its context: it reloads them when
    // told the context changed, which opening it again does.
    await driver.switchTo().window(main);
    await invoke(driver, "cmd_open_install_window", { workspaceId: "w1" });
    await driver.switchTo().window(install);
    await waitFor("the four starred skills", () =>
      driver.executeScript("return document.querySelectorAll('.install-matrix tbody tr').length === 4;"),
    );
    assert.equal(await driver.findElement(By.css(".install-subtitle")).getText(), "into proj");
    await deck.screenshot(thisFile, "1-opened");
  });

  it("installs the picked skills one after another and streams the installer's lines", async (t) => {
    if (!install) return t.skip("the installer is not in this build");
    await check("Install lint for Codex");
    await check("Install lint for Claude");
    await check("Install docs for Cursor");
    await deck.screenshot(thisFile, "2-picked");
    await click("Install 2 skills");
    await waitFor("both installs to end", async () => (await statusOf("docs")) === "Installed", 20000);
    assert.equal(await statusOf("lint"), "Installed");
    const output = await outputText();
    assert.match(output, /fake npx: --yes skills@\S+ add acme\/lint --skill lint --agent codex --agent claude-code --yes/);
    assert.match(output, /Installed acme\/lint in proj/);
    assert.match(output, /fake npx: --yes skills@\S+ add acme\/docs --skill docs --agent cursor --yes/);
    await deck.screenshot(thisFile, "3-installed");
  });

  it("stops a running install on Cancel and leaves the later skills undone", async (t) => {
    if (!install) return t.skip("the installer is not in this build");
    // Only "slow" and "late" are picked now.
    await check("Install lint for Codex");
    await check("Install lint for Claude");
    await check("Install docs for Cursor");
    await check("Install slow for Codex");
    await check("Install late for Codex");
    await click("Install 2 skills");
    await waitFor("the slow install to run", async () => (await outputText()).includes("fetching slowly"), 20000);
    assert.equal(await statusOf("slow"), "Installing");
    await deck.screenshot(thisFile, "4-running");
    await click("Cancel");
    await waitFor("the cancel to end the run", async () => (await statusOf("late")) === "Cancelled", 20000);
    assert.equal(await statusOf("slow"), "Cancelled");
    assert.doesNotMatch(await outputText(), /acme\/late/);
    await deck.screenshot(thisFile, "5-cancelled");
  });
});
