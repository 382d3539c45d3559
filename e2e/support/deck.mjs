// What every browser test of the real application shares: a fixture HOME, WebKitWebDriver
// with the application under it, the bridge as the page sees it, and the screenshots of
// each step under build/e2e-screenshots/. Run by scripts/test.sh inside xvfb-run;
// VDECK_BIN names the executable (default: build/bin/velmont-deck of the repository).

import { spawn, spawnSync } from "node:child_process";
import { appendFileSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { basename, dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { By, Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const here = dirname(fileURLToPath(import.meta.url));
const repo = join(here, "..", "..");
const binary = resolve(process.env.VDECK_BIN ?? join(repo, "build", "bin", "velmont-deck"));
export const screenshotDir = resolve(process.env.VDECK_SCREENSHOTS ?? join(repo, "build", "e2e-screenshots"));

/** A loopback port no one listens on right now. */
export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.unref();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export async function waitFor(what, probe, timeoutMs = 30000) {
  const until = Date.now() + timeoutMs;
  let last;
  while (Date.now() < until) {
    try {
      const value = await probe();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
}

// True while any process of the group led by `pgid` is alive.
function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

// Ends the driver and everything it started (the application and its web
// processes): they share the driver's own process group.
async function endGroup(pgid) {
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    if (!groupAlive(pgid)) return;
    try {
      process.kill(-pgid, signal);
    } catch {
      return;
    }
    const until = Date.now() + 5000;
    while (groupAlive(pgid) && Date.now() < until) await new Promise((r) => setTimeout(r, 100));
  }
}

// One bridge message from the current window, answered as {ok} or {err}.
export function post(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__DECK__.post(arguments[0]).then((reply) => done(JSON.parse(reply)), (e) => done({ thrown: String(e) }));`,
    JSON.stringify(message),
  );
}

/** A command's result; a rejection fails the step with its reply. */
export async function invoke(driver, cmd, args = {}) {
  const reply = await post(driver, { kind: "invoke", cmd, args });
  if (!reply || !Object.hasOwn(reply, "ok")) throw new Error(`${cmd} failed: ${JSON.stringify(reply)}`);
  return reply.ok;
}

// The window handle whose page runs under `label`.
export async function windowLabelled(driver, label) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    const found = await driver.executeScript("return window.__DECK__ ? window.__DECK__.label : null;");
    if (found === label) return handle;
  }
  return null;
}

/** The environment of an application on its own fresh `home`. */
export function homeEnv(home) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, ".config"),
    XDG_DATA_HOME: join(home, ".local", "share"),
    XDG_CACHE_HOME: join(home, ".cache"),
    MESA_SHADER_CACHE_DISABLE: "true",
  };
}

/**
 * Has the application started on `home` collect usage on a free loopback port, not on the
 * default one, where the developer's own Velmont Deck collects: the settings file, as the
 * fixture wrote it or else the program's defaults, is given that port before the start.
 */
export async function collectOnAFreePort(home) {
  const file = join(home, ".velmont-deck", "config.json");
  let settings;
  if (existsSync(file)) settings = JSON.parse(readFileSync(file, "utf8"));
  else {
    const run = spawnSync(join(dirname(binary), "deck-ipc"), [], {
      input: '{"cmd":"cmd_load_settings"}\n',
      env: homeEnv(home),
      encoding: "utf8",
      timeout: 30000,
    });
    const answer = JSON.parse(run.stdout.split("\n")[0] || "{}");
    if (!Object.hasOwn(answer, "ok")) throw new Error(`no default settings from deck-ipc: ${run.stdout}${run.stderr}`);
    settings = answer.ok;
  }
  settings.usageTracing.collectorPort = await freePort();
  mkdirSync(dirname(file), { recursive: true, mode: 0o700 });
  writeFileSync(file, `${JSON.stringify(settings, null, 2)}\n`, { mode: 0o600 });
}

/**
 * Starts the application on a fresh HOME. `prepareHome(home)` lays out the fixture before
 * the application starts and may return variables to add to the application's environment.
 * Returns the session and the steps' helpers; `stop()` ends all.
 */
export async function startDeck({ prepareHome } = {}) {
  const home = mkdtempSync(join(tmpdir(), "vdeck-e2e-"));
  const extraEnv = (prepareHome && prepareHome(home)) || {};
  await collectOnAFreePort(home);
  const port = await freePort();
  const env = { ...homeEnv(home), ...extraEnv };
  // Its own process group, and output to a file: nothing it leaves behind
  // can hold the test runner's pipes open.
  const driverLog = join(home, "webdriver.log");
  const log = openSync(driverLog, "w");
  const webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, detached: true, stdio: ["ignore", log, log] });
  closeSync(log);
  // One line per test file: the runner kills whatever group a cut-short test left.
  if (process.env.VDECK_E2E_GROUP_FILE) appendFileSync(process.env.VDECK_E2E_GROUP_FILE, `${webdriver.pid}\n`);

  let driver;
  // `keepHome`: the fixture HOME stays for the caller, who removes it.
  async function stop({ keepHome = false } = {}) {
    if (driver) {
      let timer;
      const patience = new Promise((r) => (timer = setTimeout(r, 10000)));
      await Promise.race([driver.quit().catch(() => {}), patience]);
      clearTimeout(timer);
    }
    await endGroup(webdriver.pid);
    if (keepHome) return;
    // A folder left in the temporary directory is no fault of the program.
    try {
      rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      process.stderr.write(`could not remove ${home}: ${e.message}\n`);
    }
  }

  try {
    const url = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${url}/status`)).ok, 15000);
    const capabilities = new Capabilities({
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    });
    driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  } catch (e) {
    await stop();
    throw e;
  }

  /** Saves what the current window shows as <test file>-<name>.png. */
  async function screenshot(testFile, name) {
    mkdirSync(screenshotDir, { recursive: true });
    const file = join(screenshotDir, `${basename(testFile).replace(/\.test\.mjs$/, "")}-${name}.png`);
    // What the page last changed is on screen once two frames have been painted since.
    await driver.executeAsyncScript(
      "const done = arguments[arguments.length - 1]; requestAnimationFrame(() => requestAnimationFrame(() => done()));",
    );
    // The views draw on the CPU, and such a view is photographed at its next presentation
    // update, which a page at rest never has: a pixel in a corner flickers, unseen, while the
    // picture is taken.
    await driver.executeScript(`
      const dot = document.createElement("div");
      dot.id = "__deck_repaint";
      dot.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647";
      document.body.append(dot);
      let on = false;
      const tick = () => {
        on = !on;
        dot.style.background = on ? "rgba(0, 0, 0, 0.01)" : "transparent";
        window.__deckRepaint = requestAnimationFrame(tick);
      };
      tick();`);
    try {
      writeFileSync(file, await driver.takeScreenshot(), "base64");
    } finally {
      await driver.executeScript(`cancelAnimationFrame(window.__deckRepaint); document.getElementById("__deck_repaint")?.remove();`);
    }
    return file;
  }

  /** Switches to the main window once its UI has asked to be shown. */
  async function mainWindow() {
    const main = await waitFor("the main window", () => windowLabelled(driver, "main"));
    await driver.switchTo().window(main);
    await waitFor("the main window to be shown", () =>
      driver.executeScript("return document.visibilityState === 'visible' && !!document.querySelector('#root > *');"),
    );
    return main;
  }

  return { home, driver, stop, screenshot, mainWindow };
}

/** What the current window's page reads, as its text. */
export function pageText(driver) {
  return driver.executeScript("return document.body.innerText;");
}

export function waitForText(driver, what, fragment, timeoutMs) {
  return waitFor(what, async () => (await pageText(driver)).includes(fragment), timeoutMs);
}

/**
 * Clicks the first enabled button whose accessible name, or text as shown or as written with its
 * white space folded, is `label`, inside `within` (a CSS selector) when given.
 */
export async function clickButton(driver, label, within = "body") {
  const found = await waitFor(`the button "${label}"`, () =>
    driver.executeScript(
      `const [label, within] = arguments;
       const scope = document.querySelector(within);
       if (!scope) return null;
       return [...scope.querySelectorAll("button, [role=tab], [role=switch], [role=menuitem], [role=option]")].find(
         (b) => !b.disabled && [b.getAttribute("aria-label"), b.innerText, b.textContent].some((t) => t && t.replace(/\\s+/g, " ").trim() === label),
       ) ?? null;`,
      label,
      within,
    ),
  );
  await found.click();
}

/** Opens the select named `label` and chooses its option `option`. */
export async function choose(driver, label, option) {
  const trigger = await driver.findElement(By.css(`[role=combobox][aria-label="${label}"]`));
  await trigger.click();
  await waitFor(`the options of "${label}"`, async () => (await trigger.getAttribute("aria-expanded")) === "true");
  const item = await waitFor(`the option "${option}"`, async () => {
    const found = await driver.findElements(By.xpath(`//*[@role="option"][normalize-space(.)="${option}"]`));
    return found[0];
  });
  await item.click();
  await waitFor(`"${option}" chosen`, async () => (await trigger.getText()).trim() === option);
}

/**
 * The parts of the page matching `selector` that show through the open dialog: those whose
 * centre is drawn by the page itself (`document.elementFromPoint`) rather than by the dialog or
 * its overlay, each as its text and what was hit there. Fails when no dialog is open or nothing
 * matches, so that a check never passes on an empty page.
 */
export async function showingThroughDialog(driver, selector) {
  const seen = await driver.executeScript(
    `const parts = [...document.querySelectorAll(arguments[0])];
     const page = document.getElementById("root");
     if (!document.querySelector("[role=dialog], [role=alertdialog]") || parts.length === 0) return null;
     // A modal dialog takes pointer events from the page (on the body), and a hit test passes
     // over what takes none: for the probe the page takes them, so that it finds what is drawn
     // on top.
     const held = document.body.style.pointerEvents;
     document.body.style.pointerEvents = "auto";
     try {
       return parts.flatMap((part) => {
         const r = part.getBoundingClientRect();
         const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
         if (hit && !page.contains(hit)) return [];
         const name = (part.innerText || part.getAttribute("aria-label") || part.tagName).trim();
         return [name + " (drawn by " + (hit ? hit.tagName.toLowerCase() + "." + hit.className : "nothing") + ")"];
       });
     } finally {
       document.body.style.pointerEvents = held;
     }`,
    selector,
  );
  if (seen === null) throw new Error(`no dialog is open, or nothing matches ${selector}`);
  return seen;
}
