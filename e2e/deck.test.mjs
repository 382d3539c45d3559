// The real application under a virtual display, driven by WebKitWebDriver.
// Run by scripts/test.sh inside xvfb-run; VDECK_BIN names the executable
// (default: build/bin/velmont-deck of the repository).

import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const here = dirname(fileURLToPath(import.meta.url));
const binary = resolve(process.env.VDECK_BIN ?? join(here, "..", "build", "bin", "velmont-deck"));
const screenshot = process.env.VDECK_SCREENSHOT ?? join(tmpdir(), "velmont-deck-main.png");
const driverLog = process.env.VDECK_WEBDRIVER_LOG ?? join(tmpdir(), "velmont-deck-webdriver.log");

function freePort() {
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

async function waitFor(what, probe, timeoutMs = 30000) {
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
function post(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__DECK__.post(arguments[0]).then((reply) => done(JSON.parse(reply)), (e) => done({ thrown: String(e) }));`,
    JSON.stringify(message),
  );
}

// The window handle whose page runs under `label`.
async function windowLabelled(driver, label) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    const found = await driver.executeScript("return window.__DECK__ ? window.__DECK__.label : null;");
    if (found === label) return handle;
  }
  return null;
}

describe("velmont-deck under WebDriver", () => {
  let home;
  let webdriver;
  let driver;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "vdeck-e2e-"));
    const port = await freePort();
    const env = {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      MESA_SHADER_CACHE_DISABLE: "true",
    };
    // Its own process group, and output to a file: nothing it leaves behind
    // can hold the test runner's pipes open.
    const log = openSync(driverLog, "w");
    webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, detached: true, stdio: ["ignore", log, log] });
    closeSync(log);
    if (process.env.VDECK_E2E_GROUP_FILE) writeFileSync(process.env.VDECK_E2E_GROUP_FILE, String(webdriver.pid));
    const url = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${url}/status`)).ok, 15000);
    const capabilities = new Capabilities({
      "webkitgtk:browserOptions": { binary, args: ["--automation"] },
    });
    driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
  });

  after(async () => {
    if (driver) {
      let timer;
      const patience = new Promise((r) => (timer = setTimeout(r, 10000)));
      await Promise.race([driver.quit().catch(() => {}), patience]);
      clearTimeout(timer);
    }
    if (webdriver) await endGroup(webdriver.pid);
    // A folder left in the temporary directory is no fault of the program.
    try {
      if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
    } catch (e) {
      process.stderr.write(`could not remove ${home}: ${e.message}\n`);
    }
  });

  it("shows the main window once its UI has called cmd_show_main", async () => {
    const main = await waitFor("the main window", () => windowLabelled(driver, "main"));
    await driver.switchTo().window(main);
    await waitFor("the main window to be shown", () =>
      driver.executeScript("return document.visibilityState === 'visible' && !!document.querySelector('#root > *');"),
    );
    const image = await driver.takeScreenshot();
    writeFileSync(screenshot, image, "base64");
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
