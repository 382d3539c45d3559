// The Manager in the real application with a library of 2,000 capabilities: the time from
// the main window's cmd_show_main to the first paint of the matrix, and from a click on a
// cell to the staged state on screen. Prints the figures; it passes or fails nothing.
//
//   cmake --build build && (cd e2e && npm ci) && xvfb-run -a node bench/manager_ui_bench.mjs
//
// VDECK_BIN names the executable (default build/bin/velmont-deck).

import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { startDeck, waitFor } from "../e2e/support/deck.mjs";

const SKILLS = 800;
const OTHERS = 400; // agents, rules and commands each
const TOGGLES = 25;

function write(path, text) {
  mkdirSync(join(path, ".."), { recursive: true });
  writeFileSync(path, text);
}

// Skills and rules in folders of 40, agents and commands flat: both groupings have work.
function prepareHome(home) {
  const lib = join(home, ".velmont");
  for (let i = 0; i < SKILLS; i++) {
    const name = `skill-${i}`;
    write(join(lib, "skills", `team-${i % 20}`, name, "SKILL.md"), `---\nname: ${name}\ndescription: d\n---\n`);
  }
  for (let i = 0; i < OTHERS; i++) {
    write(join(lib, "rules", `area-${i % 10}`, `rule-${i}.md`), `# rule ${i}\n`);
    write(join(lib, "agents", `agent-${i}.md`), `---\nname: agent-${i}\ndescription: d\n---\n`);
    write(join(lib, "commands", `command-${i}.md`), `---\ndescription: d\n---\ncommand ${i}\n`);
  }
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const deck = await startDeck({ prepareHome });
try {
  const { driver } = deck;
  await deck.mainWindow();
  const figures = await waitFor(
    "the first matrix paint",
    () =>
      driver.executeScript(`
        const [shown] = performance.getEntriesByName("cmd_show_main");
        const [painted] = performance.getEntriesByName("matrix-painted");
        if (!shown || !painted) return null;
        return { startup: painted.startTime - shown.startTime, rows: document.querySelectorAll("tr[data-item-id]").length };
      `),
    120000,
  );
  const capabilities = await driver.executeScript("return document.querySelector('.main-subtitle').innerText;");

  // Each click is timed in the page, from the click to the frame after the cell and the
  // apply bar show the change.
  const toggles = [];
  for (let i = 0; i < TOGGLES; i++) {
    const ms = await driver.executeAsyncScript(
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
    );
    toggles.push(ms);
  }

  console.log(`library: ${capabilities}, ${figures.rows} rows drawn`);
  console.log(`cmd_show_main to first matrix paint: ${figures.startup.toFixed(0)} ms`);
  console.log(
    `click to staged state (${TOGGLES} toggles): median ${median(toggles).toFixed(1)} ms, max ${Math.max(...toggles).toFixed(1)} ms`,
  );
} finally {
  await deck.stop();
}
