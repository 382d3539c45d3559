// The desktop shell's own behaviour in the real application under the
// virtual display: the palette window survives being closed, the views are
// never opened to WebKit's inspector, and a second launch hands over to the
// running instance without a session bus, and without a runtime folder.

import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import {
  appendFileSync,
  closeSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  rmSync,
  statSync,
  writeFileSync,
} from "node:fs";
import { connect, createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { Capabilities, WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

import { collectOnAFreePort, homeEnv } from "./support/deck.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const binary = resolve(process.env.VDECK_BIN ?? join(here, "..", "build", "bin", "velmont-deck"));
const driverLog = process.env.VDECK_WEBDRIVER_LOG ?? join(tmpdir(), "velmont-deck-webdriver-shell.log");
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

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
    await sleep(200);
  }
  throw new Error(`timed out waiting for ${what}${last ? `: ${last}` : ""}`);
}

// Whether something accepts connections on the loopback port.
function listening(port) {
  return new Promise((done) => {
    const socket = connect({ host: "127.0.0.1", port });
    socket.once("connect", () => {
      socket.destroy();
      done(true);
    });
    socket.once("error", () => done(false));
  });
}

function groupAlive(pgid) {
  try {
    process.kill(-pgid, 0);
    return true;
  } catch {
    return false;
  }
}

async function endGroup(pgid) {
  for (const signal of ["SIGTERM", "SIGKILL"]) {
    if (!groupAlive(pgid)) return;
    try {
      process.kill(-pgid, signal);
    } catch {
      return;
    }
    const until = Date.now() + 5000;
    while (groupAlive(pgid) && Date.now() < until) await sleep(100);
  }
}

// `message`: an object, or the text of one as it is to go.
function post(driver, message) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__DECK__.post(arguments[0]).then((reply) => done(JSON.parse(reply)), (e) => done({ thrown: String(e) }));`,
    typeof message === "string" ? message : JSON.stringify(message),
  );
}

async function windowLabelled(driver, label) {
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    const found = await driver.executeScript("return window.__DECK__ ? window.__DECK__.label : null;");
    if (found === label) return handle;
  }
  return null;
}

// The X windows titled `title` that are mapped, by xdotool.
function visibleWindows(title) {
  const found = spawnSync("xdotool", ["search", "--onlyvisible", "--name", `^${title}$`], { encoding: "utf8" });
  return found.stdout.split("\n").filter(Boolean);
}

function removeHome(home) {
  try {
    if (home) rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  } catch (e) {
    process.stderr.write(`could not remove ${home}: ${e.message}\n`);
  }
}

describe("the shell under WebDriver", () => {
  let home;
  let webdriver;
  let driver;
  let inspectorPort;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "vdeck-e2e-shell-"));
    await collectOnAFreePort(home);
    const port = await freePort();
    inspectorPort = await freePort();
    // Set for the application too: it must not open an inspector on it.
    const env = { ...homeEnv(home), WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${inspectorPort}` };
    const log = openSync(driverLog, "w");
    webdriver = spawn("WebKitWebDriver", [`--port=${port}`], { env, detached: true, stdio: ["ignore", log, log] });
    closeSync(log);
    if (process.env.VDECK_E2E_GROUP_FILE) writeFileSync(process.env.VDECK_E2E_GROUP_FILE, String(webdriver.pid));
    const url = `http://127.0.0.1:${port}`;
    await waitFor("WebKitWebDriver", async () => (await fetch(`${url}/status`)).ok, 15000);
    const capabilities = new Capabilities({ "webkitgtk:browserOptions": { binary, args: ["--automation"] } });
    driver = await WebDriver.createSession(new Executor(new HttpClient(url)), capabilities);
    await waitFor("the palette window", () => windowLabelled(driver, "palette"));
  });

  after(async () => {
    if (driver) {
      let timer;
      const patience = new Promise((r) => (timer = setTimeout(r, 10000)));
      await Promise.race([driver.quit().catch(() => {}), patience]);
      clearTimeout(timer);
    }
    if (webdriver) await endGroup(webdriver.pid);
    removeHome(home);
  });

  it("opens no HTTP inspector, whatever the environment asks", async () => {
    assert.equal(await listening(inspectorPort), false);
  });

  it("gives its main window the class its desktop entry names", async () => {
    const entry = readFileSync(join(here, "..", "velmont-deck", "data", "velmont-deck.desktop"), "utf8");
    const wanted = /^StartupWMClass=(.*)$/m.exec(entry)?.[1];
    const [main] = await waitFor("the main window", () => {
      const found = visibleWindows("Velmont Deck");
      return found.length ? found : null;
    });
    const property = spawnSync("xprop", ["-id", main, "WM_CLASS"], { encoding: "utf8" }).stdout;
    // WM_CLASS(STRING) = "<instance>", "<class>"
    assert.deepEqual(/= "(.*)", "(.*)"/.exec(property)?.slice(1), [wanted, wanted], property);
  });

  it("splices a text the page handed over into its calls, until the page lets it go", async () => {
    await driver.switchTo().window(await waitFor("the main window", () => windowLabelled(driver, "main")));
    const input = '{"toolId":"nope","items":[],"desiredEnabledByItemId":{}}';
    const call = '{"kind":"invoke","cmd":"cmd_plan","args":{"input":{"\\ud800kept":41}}}';
    assert.deepEqual(await post(driver, `{"kind":"keep","id":41,"text":${input}}`), { ok: null });
    // Read as if the text stood in the call: the tool it names is refused.
    assert.match(JSON.stringify(await post(driver, call)), /unknown variant `nope`/);
    assert.deepEqual(await post(driver, { kind: "forget", id: 41 }), { ok: null });
    assert.equal((await post(driver, call)).err?.code, "kept_text_missing");
  });

  it("hides the palette when it is closed and shows it again on the next toggle", async () => {
    const paletteVisible = async () => {
      await driver.switchTo().window(await windowLabelled(driver, "palette"));
      return driver.executeScript("return document.visibilityState === 'visible';");
    };
    await driver.switchTo().window(await windowLabelled(driver, "main"));
    assert.deepEqual(await post(driver, { kind: "invoke", cmd: "cmd_toggle_palette", args: {} }), { ok: null });
    await waitFor("the palette to show", paletteVisible);

    // The page closes its own window, as Ctrl+W or the window manager would.
    await driver.switchTo().window(await windowLabelled(driver, "palette"));
    assert.deepEqual(await post(driver, { kind: "window", op: "close" }), { ok: null });
    await waitFor("the palette to hide", async () => !(await paletteVisible()));

    await driver.switchTo().window(await windowLabelled(driver, "main"));
    assert.deepEqual(await post(driver, { kind: "invoke", cmd: "cmd_toggle_palette", args: {} }), { ok: null });
    await waitFor("the same palette to show again", paletteVisible);

    // Ctrl+W typed into the palette closes it the way the keyboard does.
    const [palette] = visibleWindows("Command Palette");
    assert.ok(palette, "the palette is on screen");
    spawnSync("xdotool", ["windowfocus", "--sync", palette]);
    spawnSync("xdotool", ["key", "--clearmodifiers", "ctrl+w"]);
    await waitFor("the palette to hide after Ctrl+W", async () => !(await paletteVisible()));
    await driver.switchTo().window(await windowLabelled(driver, "main"));
    assert.deepEqual(await post(driver, { kind: "invoke", cmd: "cmd_toggle_palette", args: {} }), { ok: null });
    await waitFor("the palette to show once more", paletteVisible);
  });
});

describe("a second launch without a session bus", () => {
  let home;
  let first;
  const ports = {};

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "vdeck-e2e-instance-"));
    await collectOnAFreePort(home);
    ports.inspector = await freePort();
    ports.http = await freePort();
  });

  after(async () => {
    if (first) await endGroup(first.pid);
    removeHome(home);
  });

  it("hands over to the running instance, which opened no inspector", async () => {
    const runtime = join(home, "run");
    mkdirSync(runtime, { mode: 0o700 });
    const env = {
      ...homeEnv(home),
      XDG_RUNTIME_DIR: runtime,
      WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${ports.inspector}`,
      WEBKIT_INSPECTOR_HTTP_SERVER: `127.0.0.1:${ports.http}`,
    };
    delete env.DBUS_SESSION_BUS_ADDRESS;
    first = spawn(binary, [], { env, detached: true, stdio: "ignore" });
    await waitFor("the first instance's socket", () => existsSync(join(runtime, "velmont-deck.sock")));
    await waitFor("its main window", () => visibleWindows("Velmont Deck").length === 1);
    assert.equal(await listening(ports.inspector), false);
    assert.equal(await listening(ports.http), false);

    const second = spawnSync(binary, [], { env, timeout: 20000, encoding: "utf8" });
    assert.equal(second.status, 0, second.stderr);
    assert.ok(groupAlive(first.pid), "the first instance still runs");
    await sleep(500);
    assert.equal(visibleWindows("Velmont Deck").length, 1);
  });
});

// The processes of the application started on `home` (its environment names it).
function appsOn(home) {
  const read = (pid, file) => {
    try {
      return readFileSync(`/proc/${pid}/${file}`, "utf8");
    } catch {
      return "";
    }
  };
  return readdirSync("/proc")
    .filter((e) => /^\d+$/.test(e))
    .filter((pid) => read(pid, "comm").trim() === "velmont-deck" && read(pid, "environ").split("\0").includes(`HOME=${home}`));
}

// A shell without a login session (a plain root shell, xvfb-run from one) has no
// XDG_RUNTIME_DIR: two starts on one home are still one instance.
describe("a second launch without a runtime folder", () => {
  let home;
  let first;

  before(async () => {
    home = mkdtempSync(join(tmpdir(), "vdeck-e2e-noruntime-"));
    await collectOnAFreePort(home);
  });

  after(async () => {
    if (first) await endGroup(first.pid);
    removeHome(home);
  });

  it("brings the running instance's hidden window forward and exits", async () => {
    const env = homeEnv(home);
    delete env.XDG_RUNTIME_DIR;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    first = spawn(binary, [], { env, detached: true, stdio: "ignore" });
    if (process.env.VDECK_E2E_GROUP_FILE) appendFileSync(process.env.VDECK_E2E_GROUP_FILE, `${first.pid}\n`);
    const own = join(home, ".velmont-deck", "run");
    await waitFor("the first instance's socket", () => existsSync(join(own, "velmont-deck.sock")), 60000);
    assert.equal(statSync(own).mode & 0o777, 0o700);
    const main = await waitFor("its main window", () => visibleWindows("Velmont Deck")[0], 60000);

    // Closed by the keyboard, the main window only hides.
    spawnSync("xdotool", ["windowfocus", "--sync", main]);
    spawnSync("xdotool", ["key", "--clearmodifiers", "ctrl+w"]);
    await waitFor("the main window to hide", () => visibleWindows("Velmont Deck").length === 0);

    const second = spawnSync(binary, [], { env, timeout: 30000, encoding: "utf8" });
    assert.equal(second.status, 0, `status ${second.status}, signal ${second.signal}: ${second.stderr}`);
    await waitFor("the first's main window to come forward", () => visibleWindows("Velmont Deck").length === 1);
    assert.deepEqual(appsOn(home), [String(first.pid)]);
  });
});
