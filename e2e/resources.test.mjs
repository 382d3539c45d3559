// The Resources view in the real application: the skills directory searched on a loopback
// stand-in and a result starred into the starred-skills file, the tools catalog checked with a
// faked tool, and a Claude Code session read from its transcript file.

import assert from "node:assert/strict";
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:http";
import { join } from "node:path";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

import { By } from "selenium-webdriver";

import { clickButton, pageText, startDeck, waitFor, waitForText } from "./support/deck.mjs";

const thisFile = fileURLToPath(import.meta.url);

// The skills directory: every search finds the same two skills.
function startDirectory() {
  const searches = [];
  const server = createServer((req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    if (url.pathname !== "/api/search") {
      res.writeHead(404).end();
      return;
    }
    searches.push(url.searchParams.get("q"));
    res.writeHead(200, { "content-type": "application/json" });
    res.end(
      JSON.stringify({
        skills: [
          { id: "acme/skills/review", skillId: "review", name: "review", source: "acme/skills", installs: 1234 },
          { id: "acme/skills/lint", skillId: "lint", name: "lint", source: "acme/skills", installs: 56 },
        ],
      }),
    );
  });
  return new Promise((done) =>
    server.listen(0, "127.0.0.1", () => done({ server, searches, url: `http://127.0.0.1:${server.address().port}` })),
  );
}

describe("the Resources view", () => {
  let deck;
  let driver;
  let home;
  let directory;

  before(async () => {
    directory = await startDirectory();
    deck = await startDeck({
      prepareHome(h) {
        // git is in the built-in catalog; this one answers for itself.
        const bin = join(h, "bin");
        mkdirSync(bin, { recursive: true });
        writeFileSync(join(bin, "git"), "#!/bin/sh\necho 'git version 9.9.9-e2e'\n");
        chmodSync(join(bin, "git"), 0o755);
        const project = join(h, ".claude", "projects", "-src-app");
        mkdirSync(project, { recursive: true });
        const now = new Date().toISOString();
        const line = (type, text) =>
          JSON.stringify({ type, sessionId: "s-1", cwd: "/src/app", gitBranch: "main", timestamp: now, message: { role: type, content: text } });
        writeFileSync(join(project, "s-1.jsonl"), `${line("user", "Fix the login form")}\n${line("assistant", "Fixed it.")}\n`);
        // The tools are probed with the login shell's PATH; this one puts the fake first.
        const shell = join(h, "login-shell");
        writeFileSync(shell, `#!/bin/sh\nexport PATH="${bin}:$PATH"\nexec /bin/sh -c "$2"\n`);
        chmodSync(shell, 0o755);
        return { VDECK_SKILLS_DIRECTORY_URL: directory.url, SHELL: shell };
      },
    });
    ({ driver, home } = deck);
    await deck.mainWindow();
    // The skills directory is off by default: switched on in its Config card.
    await clickButton(driver, "Config");
    await clickButton(driver, "Enable quillery source");
    const settings = join(home, ".velmont-deck", "config.json");
    await waitFor("the directory on in the settings", () => existsSync(settings) && JSON.parse(readFileSync(settings, "utf8")).skills.enabled);
    await clickButton(driver, "Resources");
    await waitForText(driver, "the Skills pane", "Starred skills");
  });

  after(async () => {
    await deck?.stop();
    directory?.server.close();
  });

  it("searches the skills directory and stars a result", async () => {
    assert.ok((await pageText(driver)).includes("No starred skills yet."));
    await clickButton(driver, "Search quillery…");
    const field = await waitFor("the search field", async () => (await driver.findElements(By.css('input[placeholder="Type to search quillery…"]')))[0]);
    await field.sendKeys("review");
    // The count is written in the page's locale, and badges are set in capitals.
    await waitFor("the results", async () => /1[,.\u00a0\u202f]?234 installs/i.test(await pageText(driver)));
    assert.deepEqual(directory.searches, ["review"]);
    await deck.screenshot(thisFile, "1-search");
    await clickButton(driver, "Star", '[aria-label="Search results"]');
    const file = join(home, ".velmont-deck", "skills-favorites.json");
    await waitFor("the starred skill on disk", () => existsSync(file) && readFileSync(file, "utf8").includes("acme/skills/review"));
    await clickButton(driver, "Close");
    await waitFor("the starred list", async () => (await driver.findElements(By.css('[aria-label="Starred skills"] li'))).length === 1);
    await deck.screenshot(thisFile, "2-starred");
  });

  it("checks the command-line tools", async () => {
    await clickButton(driver, "Tools CLI preflight");
    await waitForText(driver, "git's status", "git version 9.9.9-e2e", 60000);
    await deck.screenshot(thisFile, "3-tools");
  });

  it("reads a session's transcript", async () => {
    await clickButton(driver, "Sessions Codex, Claude, Cursor");
    await waitForText(driver, "the session", "Fix the login form");
    await (await driver.findElement(By.css(".session-row"))).click();
    await waitForText(driver, "the transcript", "Fixed it.");
    assert.ok((await pageText(driver)).includes("ASSISTANT"));
    await deck.screenshot(thisFile, "4-sessions");
  });
});
