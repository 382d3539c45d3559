// The windows' views in the real application: the palette's and the install window's pages run
// in the main window's web process, the pages come back and answer when that process is killed,
// and the pages' font stack starts with the interface font the desktop's GTK settings name.

import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import { appendFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { collectOnAFreePort, homeEnv, invoke, startDeck, waitFor, windowLabelled } from "./support/deck.mjs";
import { pressKeys, screenPicture, typeText, visibleWindows, xdotool } from "./support/screen.mjs";

const binary = resolve(process.env.VDECK_BIN ?? join(dirname(fileURLToPath(import.meta.url)), "..", "build", "bin", "velmont-deck"));

const STACK = '-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, Helvetica, Arial, sans-serif';

// The desktop's interface font, as GTK reads it from the user's settings.
function withGtkFont(fontName) {
  return (home) => {
    const dir = join(home, ".config", "gtk-3.0");
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, "settings.ini"), `[Settings]\ngtk-font-name=${fontName}\n`);
  };
}

function proc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, "utf8");
  } catch {
    return "";
  }
}

// The application started on `home` (its environment names it) and the web processes it
// started.
function appProcesses(home) {
  const all = readdirSync("/proc").filter((e) => /^\d+$/.test(e));
  const app = all.find(
    (pid) => proc(pid, "comm").trim() === "velmont-deck" && proc(pid, "environ").split("\0").includes(`HOME=${home}`),
  );
  assert.ok(app, "the application's process");
  const children = all.filter((pid) => proc(pid, "stat").replace(/^.*\) /, "").split(" ")[1] === app);
  return { app, web: children.filter((pid) => proc(pid, "comm").trim() === "WebKitWebProces") };
}

// The page of the window labelled `label` is there and the native side answers it.
async function pageAnswers(driver, label) {
  const handle = await waitFor(`the ${label} window's page`, () => windowLabelled(driver, label), 60000);
  await driver.switchTo().window(handle);
  await waitFor(`the ${label} window's UI`, () => driver.executeScript("return !!document.querySelector('#root > *');"));
  const settings = await invoke(driver, "cmd_load_settings");
  assert.equal(typeof settings, "object");
  return handle;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// What the clipboard holds as text; nothing while it is empty.
function clipboard() {
  try {
    return execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 5000, stdio: ["ignore", "pipe", "ignore"] });
  } catch {
    return "";
  }
}

const bodyFont = (driver) => driver.executeScript("return getComputedStyle(document.body).fontFamily;");

describe("the windows' views", () => {
  let deck;
  let driver;

  before(async () => {
    deck = await startDeck({ prepareHome: withGtkFont("Cantarell Bold 11") });
    driver = deck.driver;
    await deck.mainWindow();
    await invoke(driver, "cmd_open_library_install_window");
    await pageAnswers(driver, "palette");
    await pageAnswers(driver, "install");
  });

  after(async () => {
    await deck?.stop();
  });

  it("start their font stack with the family GTK names", async () => {
    for (const label of ["main", "palette", "install"]) {
      await driver.switchTo().window(await windowLabelled(driver, label));
      assert.equal(await bodyFont(driver), `Cantarell, ${STACK}`, label);
    }
  });

  it("run in the main window's web process", async () => {
    const { web } = appProcesses(deck.home);
    assert.equal(web.length, 1, `web processes: ${web}`);
  });
});

// WebKit ends a WebDriver session whose page's process ends, so the application runs here on
// its own and is watched from outside: its main window's page shows the window when it starts,
// and the palette, on its hot key, copies a command's body.
describe("the windows' pages when their web process is killed", () => {
  const BODIES = {
    alpha: "npm run deploy -- --env production\n",
    bravo: "make release VERSION=2\n",
    charlie: "cargo publish --dry-run\n",
  };
  let home;
  let app;

  const mainShown = () => visibleWindows("^Velmont Deck$").length > 0;
  const paletteShown = () => visibleWindows("^Command Palette$").length > 0;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "vdeck-e2e-views-"));
    await collectOnAFreePort(home);
    mkdirSync(join(home, ".velmont", "commands"), { recursive: true });
    for (const [name, body] of Object.entries(BODIES)) writeFileSync(join(home, ".velmont", "commands", `${name}.md`), body);
    const runtime = join(home, "run");
    mkdirSync(runtime, { mode: 0o700 });
    app = spawn(binary, [], { env: { ...homeEnv(home), XDG_RUNTIME_DIR: runtime }, detached: true, stdio: "ignore" });
    if (process.env.VDECK_E2E_GROUP_FILE) appendFileSync(process.env.VDECK_E2E_GROUP_FILE, `${app.pid}\n`);
    await waitFor("the main window", mainShown, 60000);
    // The palette's page, made hidden at the end of the set-up, has loaded by then.
    await sleep(2000);
  });

  after(async () => {
    if (app && app.exitCode === null) {
      process.kill(-app.pid, "SIGKILL");
      await new Promise((r) => app.once("exit", r));
    }
    if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  });

  // The body reaches the clipboard through the palette page's commands: the library's scan,
  // the command's body, the clipboard. The hot key is grabbed at the end of the set-up and the
  // palette's new view may still be loading when it first shows: keys that went nowhere are
  // typed again.
  async function paletteCopies(name) {
    return waitFor(
      `the palette to copy the body of ${name}`,
      async () => {
        for (let i = 0; i < 10 && !paletteShown(); i++) {
          pressKeys("super+alt+a");
          await waitFor("the palette to show", paletteShown, 2000).catch(() => {});
        }
        if (!paletteShown()) return false;
        // Back to an empty home list whatever went before, then the command mode.
        pressKeys(...Array(10).fill("BackSpace"), "ctrl+6");
        typeText(name);
        await sleep(700);
        if (paletteShown()) pressKeys("Return");
        await sleep(700);
        return clipboard() === BODIES[name];
      },
      60000,
    );
  }

  it("load again after each of three kills in a row, in one new web process, and answer commands", async () => {
    const killed = [];
    for (const [round, name] of Object.keys(BODIES).entries()) {
      // The main window closed by the keyboard only hides, until its page asks to show it.
      xdotool("windowfocus", "--sync", visibleWindows("^Velmont Deck$")[0]);
      pressKeys("ctrl+w");
      await waitFor("the main window to hide", () => !mainShown());

      const web = appProcesses(home).web;
      assert.equal(web.length, 1, `web processes before kill ${round + 1}: ${web}`);
      // The process is killed only once its page answers (the palette's copy before): one
      // killed while it still makes itself known to the application takes WebKit down with it.
      process.kill(Number(web[0]), "SIGKILL");
      killed.push(web[0]);
      await waitFor(`the main window's page to start again after kill ${round + 1} and show it`, mainShown, 60000);
      assert.ok(await paletteCopies(name));
      await waitFor("the palette to hide", () => !paletteShown());
      screenPicture(fileURLToPath(import.meta.url), `after-kill-${round + 1}`);
    }
    const now = appProcesses(home).web;
    assert.equal(now.length, 1, `web processes: ${now}`);
    assert.ok(!killed.includes(now[0]), `${now[0]} was killed before`);
    assert.equal(app.exitCode, null);
  });
});

describe("the views' font stack where GTK names no family", () => {
  let deck;

  before(async () => {
    deck = await startDeck({ prepareHome: withGtkFont("11") });
    await deck.mainWindow();
  });

  after(async () => {
    await deck?.stop();
  });

  it("is the stack as written", async () => {
    assert.equal(await bodyFont(deck.driver), STACK);
  });
});
