// The Manager in the real application. With a library of 2,000 capabilities: the time from
// the main window's cmd_show_main to the first paint of the matrix, broken down by the page's
// own timing entries, against cmd_scan and cmd_inspect of the same library in the same app,
// and beside it the time from the page's own start;
// and every click on a cell to its staged state on screen. With 200 skills and 200 rules: an
// Apply into four tools, from the click to its notice, against the same commands with the same
// arguments sent one after another through deck-ipc on the same HOME, in the same run. Prints
// each figure with its target; exits 1 when one misses.
//
//   cmake --build build && (cd e2e && npm ci) && xvfb-run -a node bench/manager_ui_bench.mjs
//
// VDECK_BIN names the executable (default build/bin/velmont-deck); deck-ipc is taken from the
// same folder.

import { spawn } from "node:child_process";
import { mkdirSync, rmSync, writeFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

import { invoke, startDeck, waitFor } from "../e2e/support/deck.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const binDir = dirname(resolve(process.env.VDECK_BIN ?? join(here, "..", "build", "bin", "velmont-deck")));

const STARTS = 3;
const TOGGLES = 40;
const NATIVE_TURNS = 5;
const APPLY_TURNS = 5;
const TARGETS = { firstPaint: 3, clickP95: 50, clickMax: 150, apply: 2 };

function write(path, text) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

// 800 skills and 400 each of agents, rules and commands; skills and rules in folders of 40,
// agents and commands flat: both groupings have work.
function largeLibrary(home) {
  const lib = join(home, ".velmont");
  for (let i = 0; i < 800; i++) {
    const name = `skill-${i}`;
    write(join(lib, "skills", `team-${i % 20}`, name, "SKILL.md"), `---\nname: ${name}\ndescription: d\n---\n`);
  }
  for (let i = 0; i < 400; i++) {
    write(join(lib, "rules", `area-${i % 10}`, `rule-${i}.md`), `# rule ${i}\n`);
    write(join(lib, "agents", `agent-${i}.md`), `---\nname: agent-${i}\ndescription: d\n---\n`);
    write(join(lib, "commands", `command-${i}.md`), `---\ndescription: d\n---\ncommand ${i}\n`);
  }
}

// The library of projection_bench's round.
function roundLibrary(home) {
  const lib = join(home, ".velmont");
  for (let i = 0; i < 200; i++) {
    write(
      join(lib, "skills", `group-${i % 20}`, `skill-${i}`, "SKILL.md"),
      `---\nname: skill ${i}\n---\nDo the thing number ${i}.\n`,
    );
    write(join(lib, "rules", `rule-${i}.md`), `---\nglobs: "*"\n---\n\nRule ${i}: keep it tidy.\n`);
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
};
const nearestRank = (xs, p) => [...xs].sort((a, b) => a - b)[Math.ceil(p * xs.length) - 1];
const ms = (x) => `${x.toFixed(0)} ms`;

let missed = false;
function figure(text, ok, target) {
  if (!ok) missed = true;
  console.log(`${text} (target: ${target}, ${ok ? "within" : "MISSED"})`);
}

const matrixShown = (driver) =>
  waitFor(
    "the first matrix paint",
    () => driver.executeScript(`return performance.getEntriesByName("matrix-painted").length > 0;`),
    120000,
  );

// The page's entries from cmd_show_main to the first paint, and the rows on screen.
function startupEntries(driver) {
  return driver.executeScript(`
    const [shown] = performance.getEntriesByName("cmd_show_main");
    const at = (name) => performance.getEntriesByName(name)[0]?.startTime - shown.startTime;
    const calls = performance.getEntriesByType("measure")
      .filter((m) => m.name.startsWith("bridge "))
      .map((m) => ({ name: m.name.slice(7), start: m.startTime - shown.startTime, end: m.startTime + m.duration - shown.startTime, ...m.detail }));
    return {
      calls,
      stored: at("manager-stored"),
      committed: at("matrix-committed"),
      painted: at("matrix-painted"),
      // The page's own start, the navigation, is where its clock begins.
      fromStart: performance.getEntriesByName("matrix-painted")[0].startTime,
      shownAt: shown.startTime,
      rows: document.querySelectorAll("tr[data-item-id]").length,
      cells: document.querySelectorAll("tr[data-item-id] td.cell").length,
      library: document.querySelector(".main-subtitle").innerText,
      font: getComputedStyle(document.body).fontFamily,
    };`);
}

// cmd_scan and cmd_inspect as the Manager's load sends them, each through the bridge with
// its text written beforehand, so that only the native side and the transport are timed.
function nativeTurns(driver) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const turns = arguments[0];
     const post = (text) => window.__DECK__.post(text);
     const message = (cmd, args) => JSON.stringify({ kind: "invoke", cmd, args });
     (async () => {
       const settings = JSON.parse(await post(message("cmd_load_settings", {}))).ok;
       const scanText = message("cmd_scan", { input: { sources: settings.sources } });
       const items = JSON.parse(await post(scanText)).ok.items;
       const inspectText = message("cmd_inspect", { items, tools: settings.tools });
       const scan = [], inspect = [];
       for (let i = 0; i < turns; i++) {
         let t = performance.now();
         await post(scanText);
         scan.push(performance.now() - t);
         t = performance.now();
         await post(inspectText);
         inspect.push(performance.now() - t);
       }
       done({ scan, inspect });
     })().catch((e) => done({ error: String(e) }));`,
    NATIVE_TURNS,
  );
}

function printBreakdown(e) {
  console.log(`  ms after cmd_show_main; wait = native side and transport, json = the page's:`);
  for (const c of e.calls.sort((a, b) => a.start - b.start)) {
    const json = c.write + c.read;
    console.log(
      `  ${c.name.padEnd(28)} ${c.start.toFixed(0).padStart(6)} → ${c.end.toFixed(0).padStart(6)}` +
        `  wait ${c.wait.toFixed(0).padStart(5)}  json ${json.toFixed(0).padStart(4)}`,
    );
  }
  const lastReply = Math.max(...e.calls.filter((c) => c.end <= e.stored).map((c) => c.end));
  console.log(`  model from the last reply to the stored state   ${(e.stored - lastReply).toFixed(0)}`);
  console.log(`  React's render and commit of the rows           ${(e.committed - e.stored).toFixed(0)}`);
  console.log(`  style, layout and paint of the first frame      ${(e.painted - e.committed).toFixed(0)}`);
  // Each family of the stack in front of the first one the desktop has is looked up in that layout.
  console.log(`  the rows' font stack: ${e.font}`);
}

// Each click is timed in the page, from the click to the frame after the cell and the
// apply bar show the change.
async function toggleTimes(driver) {
  const times = [];
  for (let i = 0; i < TOGGLES; i++) {
    times.push(
      await driver.executeAsyncScript(
        `const done = arguments[arguments.length - 1];
         const cells = document.querySelectorAll('tr[data-item-id] button[aria-label$=" in Codex"]');
         const cell = cells[arguments[0] * 37 % cells.length];
         const was = cell.getAttribute("aria-pressed");
         const start = performance.now();
         cell.click();
         const staged = () => cell.getAttribute("aria-pressed") !== was && document.querySelector('[aria-label="Pending changes"]');
         const wait = () => staged()
           ? requestAnimationFrame(() => setTimeout(() => done(performance.now() - start)))
           : requestAnimationFrame(wait);
         wait();`,
        i,
      ),
    );
  }
  return times;
}

// Each start is a fresh application on a fresh HOME; its first paint is set against the
// native figures of the same start.
async function largeLibraryStart() {
  const deck = await startDeck({ prepareHome: largeLibrary });
  try {
    const { driver } = deck;
    await deck.mainWindow();
    await matrixShown(driver);
    const entries = await startupEntries(driver);
    const native = await nativeTurns(driver);
    if (native.error) throw new Error(native.error);
    const toggles = await toggleTimes(driver);
    return { entries, native, nativeMs: median(native.scan) + median(native.inspect), toggles };
  } finally {
    await deck.stop();
  }
}

async function largeLibraryFigures() {
  const starts = [];
  for (let i = 0; i < STARTS; i++) starts.push(await largeLibraryStart());
  const byPaint = [...starts].sort((a, b) => a.entries.painted - b.entries.painted);
  const middle = byPaint[Math.floor(byPaint.length / 2)];
  const e = middle.entries;
  console.log(`library: ${e.library}, ${e.rows} rows and ${e.cells} cells drawn`);
  console.log(`the start with the median first paint:`);
  printBreakdown(e);
  const frames = starts.map((s) => s.entries.painted - s.entries.committed);
  console.log(
    `  style, layout and paint of the first frame over the ${STARTS} starts: ` +
      `${frames.map((t) => t.toFixed(0)).join(", ")} ms, median ${ms(median(frames))}`,
  );
  const scan = median(middle.native.scan);
  const inspect = median(middle.native.inspect);
  const ratios = starts.map((s) => s.entries.painted / s.nativeMs);
  const ratio = median(ratios);
  figure(
    `cmd_show_main to first matrix paint: ${ms(e.painted)}; cmd_scan ${ms(scan)} + cmd_inspect ${ms(inspect)} ` +
      `in the same app (medians of ${NATIVE_TURNS}); ratio ${(e.painted / (scan + inspect)).toFixed(2)}x; ` +
      `over ${STARTS} starts ${ratios.map((r) => r.toFixed(2)).join(", ")}, median ${ratio.toFixed(2)}x`,
    ratio <= TARGETS.firstPaint,
    `at most ${TARGETS.firstPaint}x`,
  );
  const fromStart = starts.map((s) => s.entries.fromStart);
  console.log(
    `the page's start to the first matrix paint (the whole wait, for what is moved before cmd_show_main): ` +
      `${fromStart.map((t) => t.toFixed(0)).join(", ")} ms, median ${ms(median(fromStart))}; cmd_show_main at ` +
      `${starts.map((s) => s.entries.shownAt.toFixed(0)).join(", ")} ms`,
  );
  const toggles = starts.flatMap((s) => s.toggles);
  const p95 = nearestRank(toggles, 0.95);
  const max = Math.max(...toggles);
  figure(
    `click to staged state (${toggles.length} toggles): median ${median(toggles).toFixed(1)} ms, ` +
      `p95 ${p95.toFixed(1)} ms, max ${max.toFixed(1)} ms`,
    p95 <= TARGETS.clickP95 && max <= TARGETS.clickMax,
    `p95 at most ${TARGETS.clickP95} ms, none over ${TARGETS.clickMax} ms`,
  );
}

// Stages every skill and rule cell with the kind groups' toggles of the flat view (`on` or
// off), then times Apply from the click to its notice.
function stageAndApply(driver, on) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const on = arguments[0];
     const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r)));
     (async () => {
       const flat = document.querySelector('[aria-label="Flat view — grouped by kind"]');
       if (flat.getAttribute("data-state") !== "on") {
         flat.click();
         await frame();
       }
       // Only the rows in view are drawn: each group row is reached by scrolling to it.
       const scroller = document.querySelector(".table-scroll");
       const clicked = new Set();
       for (let top = 0; top < scroller.scrollHeight; top += scroller.clientHeight / 2) {
         scroller.scrollTop = top;
         await frame();
         for (const row of document.querySelectorAll("tr.group-row"))
           for (const cell of row.querySelectorAll("button.toggle.group")) {
             const name = cell.getAttribute("aria-label").replace(/^.* in /, row.querySelector("th").innerText);
             if (clicked.has(name)) continue;
             clicked.add(name);
             if (cell.classList.contains("on") !== on) cell.click();
             await frame();
           }
       }
       scroller.scrollTop = 0;
       // The rows drawn for the scroll back are the staging's, not the Apply's: they are let
       // settle, as they would before a user's click.
       await frame();
       await new Promise((r) => setTimeout(r, 200));
       await frame();
       const bar = document.querySelector('[aria-label="Pending changes"]');
       const apply = bar && [...bar.querySelectorAll("button")].find((b) => b.innerText.trim() === "Apply");
       if (!apply) return done({ error: "nothing staged: " + (bar ? bar.innerText : "no apply bar") });
       const staged = bar.innerText.match(/\\d+ pending/)?.[0];
       const seen = new Set([...document.querySelectorAll("[data-sonner-toast]")]);
       const notice = () => [...document.querySelectorAll("[data-sonner-toast]")].find((t) => !seen.has(t) && t.innerText.includes("Applied"));
       const start = performance.now();
       apply.click();
       const wait = () => {
         const n = notice();
         if (n) done({ ms: performance.now() - start, staged, notice: n.innerText.replace(/\\s+/g, " ").trim() });
         else requestAnimationFrame(wait);
       };
       wait();
     })().catch((e) => done({ error: String(e) }));`,
    on,
  );
}

// deck-ipc on `home`, as the tests drive it: one request a line, answered in turn.
function deckIpc(home) {
  const child = spawn(join(binDir, "deck-ipc"), [], {
    env: { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, ".config"), XDG_DATA_HOME: join(home, ".local", "share") },
    stdio: ["pipe", "pipe", "inherit"],
  });
  const waiting = new Map();
  let next = 1;
  createInterface({ input: child.stdout }).on("line", (line) => {
    const reply = JSON.parse(line);
    if (reply.id === undefined) return;
    const { resolve: done, reject } = waiting.get(reply.id);
    waiting.delete(reply.id);
    if ("ok" in reply) done(reply.ok);
    else reject(new Error(`${JSON.stringify(reply.err)}`));
  });
  return {
    call(cmd, args) {
      const id = next++;
      return new Promise((done, reject) => {
        waiting.set(id, { resolve: done, reject });
        child.stdin.write(JSON.stringify({ id, cmd, args }) + "\n");
      });
    },
    end: () => new Promise((done) => (child.stdin.end(), child.on("exit", done))),
  };
}

// The Manager's Apply with every skill and rule cell of the tools staged `on` (the library
// holds nothing else, so each tool's wanted state is the staged one): a fresh inspection of
// the touched tools, then for each tool its plan, the plan's operations applied, its rules
// and its hooks, each call after the one before.
async function applyThroughDeckIpc(deck, items, tools, on) {
  const touched = Object.keys(tools).filter((id) => tools[id].enabled);
  let created = 0;
  const start = performance.now();
  await deck.call("cmd_inspect", { items, tools });
  for (const toolId of touched) {
    const input = { toolId, items, desiredEnabledByItemId: Object.fromEntries(items.map((i) => [i.id, on])) };
    const operations = await deck.call("cmd_plan", { input: { ...input, force: false } });
    if (operations.length > 0) created += (await deck.call("cmd_apply", { operations })).created;
    await deck.call("cmd_sync_rules", { input });
    await deck.call("cmd_sync_hooks", { input });
  }
  return { ms: performance.now() - start, created };
}

async function applyFigures() {
  const app = await startDeck({ prepareHome: roundLibrary });
  const applies = [];
  let items;
  let tools;
  try {
    const { driver } = app;
    await app.mainWindow();
    await matrixShown(driver);
    for (let turn = 0; turn < APPLY_TURNS; turn++) {
      const on = await stageAndApply(driver, true);
      if (on.error) throw new Error(on.error);
      applies.push(on);
      // Back to empty tool folders, so that the next turn is fresh again.
      await waitFor("the reload after the apply", () =>
        driver.executeScript(`return !document.querySelector('[aria-label="Pending changes"]');`),
      );
      const off = await stageAndApply(driver, false);
      if (off.error) throw new Error(off.error);
      await waitFor("the reload after the removal", () =>
        driver.executeScript(`return !document.querySelector('[aria-label="Pending changes"]');`),
      );
    }
    const settings = await invoke(driver, "cmd_load_settings");
    items = (await invoke(driver, "cmd_scan", { input: { sources: settings.sources } })).items;
    tools = settings.tools;
  } finally {
    await app.stop({ keepHome: true });
  }
  // The same HOME, its tool folders empty again, the application gone: nothing else acts on it.
  const native = [];
  const deck = deckIpc(app.home);
  try {
    await deck.call("cmd_load_settings", {});
    for (let turn = 0; turn < APPLY_TURNS; turn++) {
      native.push(await applyThroughDeckIpc(deck, items, tools, true));
      await applyThroughDeckIpc(deck, items, tools, false);
    }
  } finally {
    await deck.end();
    rmSync(app.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
  }
  const apply = median(applies.map((a) => a.ms));
  const sequence = median(native.map((n) => n.ms));
  const ratio = apply / sequence;
  console.log(`apply: ${applies[0].staged} changes, "${applies[0].notice}"; through deck-ipc: ${native[0].created} added`);
  figure(
    `Apply of 200 skills + 200 rules into four tools, click to notice: ${ms(apply)} (median of ${APPLY_TURNS}: ` +
      `${applies.map((a) => a.ms.toFixed(0)).join(", ")}); the same calls through deck-ipc ${ms(sequence)} ` +
      `(${native.map((n) => n.ms.toFixed(0)).join(", ")}); ratio ${ratio.toFixed(2)}x`,
    ratio <= TARGETS.apply,
    `at most ${TARGETS.apply}x`,
  );
}

await largeLibraryFigures();
await applyFigures();
process.exit(missed ? 1 : 0);
