// The starter layout's lock script, run as a user runs it: from a library
// root, with `npx` and `git` faked by scripts on PATH. Run by
// scripts/test.sh with `node --test`.

import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { afterEach, beforeEach, describe, it } from "node:test";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const script = path.resolve(here, "../../scaffold/demo/scripts/skills-manage.mjs");

// `npx skills experimental_install`: one folder per entry of skills-lock.json
// in .agents/skills, each with a SKILL.md naming where it came from.
const fakeNpx = `#!/usr/bin/env node
const fs = require("node:fs");
const path = require("node:path");
const lock = JSON.parse(fs.readFileSync("skills-lock.json", "utf8"));
for (const name of Object.keys(lock.skills)) {
  const dir = path.join(".agents", "skills", name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "SKILL.md"), "installed " + name + "\\n");
}
`;

// `git clone --depth 1 --quiet -- <url> <dir>` copies the folder of
// FAKE_REMOTES named like the URL's last part; `git status --porcelain`
// reports a change for the paths listed in FAKE_DIRTY.
const fakeGit = `#!/usr/bin/env node
const fs = require("node:fs");
const path = require("node:path");
const args = process.argv.slice(2);
if (args[0] === "clone") {
  const [url, dir] = args.slice(-2);
  const from = path.join(process.env.FAKE_REMOTES, url.split("/").pop());
  if (!fs.existsSync(from)) process.exit(128);
  fs.cpSync(from, dir, { recursive: true });
  process.exit(0);
}
if (args[0] === "status") {
  const target = args[args.length - 1];
  const dirty = (process.env.FAKE_DIRTY || "").split(":").filter(Boolean);
  if (dirty.some((d) => path.resolve(target) === path.resolve(d))) console.log(" M " + target);
  process.exit(0);
}
process.exit(1);
`;

let root;
let bin;
let remotes;

function write(relative, text, base = root) {
  const file = path.join(base, relative);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function lock(skills) {
  write(".skill-lock.json", `${JSON.stringify({ version: 1, skills }, null, 2)}\n`);
}

function run(command, extraEnv = {}, ...flags) {
  const result = spawnSync(process.execPath, [path.join(root, "scripts", "skills-manage.mjs"), command, ...flags], {
    cwd: root,
    encoding: "utf8",
    env: { ...process.env, PATH: `${bin}${path.delimiter}${process.env.PATH}`, FAKE_REMOTES: remotes, ...extraEnv },
  });
  return { status: result.status, out: result.stdout + result.stderr };
}

// Every path below the root with its kind and, for files, its bytes.
function snapshot(dir = root) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const rel = path.relative(root, p);
      if (e.isSymbolicLink()) out[rel] = `link ${fs.readlinkSync(p)}`;
      else if (e.isDirectory()) {
        out[rel] = "folder";
        walk(p);
      } else out[rel] = fs.readFileSync(p, "utf8");
    }
  };
  walk(dir);
  return out;
}

beforeEach(() => {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), "skills-manage-test-"));
  root = path.join(base, "library");
  bin = path.join(base, "bin");
  remotes = path.join(base, "remotes");
  fs.mkdirSync(path.join(root, "scripts"), { recursive: true });
  fs.copyFileSync(script, path.join(root, "scripts", "skills-manage.mjs"));
  for (const [name, text] of [["npx", fakeNpx], ["git", fakeGit]]) {
    write(name, text, bin);
    fs.chmodSync(path.join(bin, name), 0o755);
  }
  fs.mkdirSync(remotes);
});

afterEach(() => {
  fs.rmSync(path.dirname(root), { recursive: true, force: true });
});

describe("skills-manage.mjs", () => {
  it("locks the library's entries with the hashes of their skill files", () => {
    write("skills/pdf/SKILL.md", "pdf\n");
    // Named as older versions named their temporary: the user's own file.
    write("skills-lock.json.tmp", "mine\n");
    lock({ pdf: { source: "org/repo@pdf" }, gone: { source: "org/repo@gone", sourceType: "local" } });
    const r = run("lock");
    assert.equal(r.status, 0, r.out);
    assert.match(r.out, /Wrote skills-lock\.json/);
    assert.equal(fs.readFileSync(path.join(root, "skills-lock.json.tmp"), "utf8"), "mine\n");
    assert.deepEqual(fs.readdirSync(root).filter((n) => n.includes(".vd-")), []);
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(root, "skills-lock.json"), "utf8")), {
      version: 1,
      skills: {
        gone: { source: "org/repo@gone", sourceType: "local", skillPath: "skills/gone/SKILL.md", computedHash: "" },
        pdf: {
          source: "org/repo@pdf",
          sourceType: "github",
          skillPath: "skills/pdf/SKILL.md",
          computedHash: createHash("sha256").update("pdf\n").digest("hex"),
        },
      },
    });
  });

  it("installs and syncs each skill over its own folder, nested groups included", () => {
    write("skills/pdf/old.md", "stale file of the old copy\n");
    write("skills/keep/SKILL.md", "another skill, untouched\n");
    lock({ pdf: { source: "org/repo@pdf" }, deploy: { source: "org/repo@deploy", skillPath: "skills/meta/deploy/SKILL.md" } });
    const r = run("install");
    assert.equal(r.status, 0, r.out);
    assert.match(r.out, /Synced skills:\n {2}pdf\n {2}deploy\n/);
    assert.equal(fs.readFileSync(path.join(root, "skills/pdf/SKILL.md"), "utf8"), "installed pdf\n");
    assert.equal(fs.existsSync(path.join(root, "skills/pdf/old.md")), false);
    assert.equal(fs.readFileSync(path.join(root, "skills/meta/deploy/SKILL.md"), "utf8"), "installed deploy\n");
    assert.equal(fs.readFileSync(path.join(root, "skills/keep/SKILL.md"), "utf8"), "another skill, untouched\n");
    assert.match(r.out, /Installed 2 managed skill folder\(s\) in \.agents\/skills/);
  });

  it("syncs from a shallow clone, leaving out .git, and skips a folder with local changes", () => {
    write("repo/tools/fmt/SKILL.md", "fmt from the clone\n", remotes);
    write("repo/tools/fmt/.git/HEAD", "ref\n", remotes);
    write("skills/fmt/SKILL.md", "mine\n");
    write(".agents/skills/placeholder/SKILL.md", "x\n");
    lock({
      fmt: { source: "org/repo@fmt", sourceUrl: "https://example.test/org/repo", sourceSkillPath: "tools/fmt" },
      lint: { source: "org/repo@lint", sourceUrl: "https://example.test/org/missing", sourceSkillPath: "lint" },
    });
    const dirty = run("sync", { FAKE_DIRTY: path.join(root, "skills/fmt") });
    assert.equal(dirty.status, 0, dirty.out);
    assert.match(dirty.out, /fmt \(target has local git changes\)/);
    assert.match(dirty.out, /lint \(missing sync source at https:\/\/example\.test\/org\/missing\)/);
    assert.match(dirty.out, /Re-run with --force to overwrite managed target folders\./);
    assert.equal(fs.readFileSync(path.join(root, "skills/fmt/SKILL.md"), "utf8"), "mine\n");

    const forced = run("sync", { FAKE_DIRTY: path.join(root, "skills/fmt") }, "--force");
    assert.equal(forced.status, 0, forced.out);
    assert.match(forced.out, /Synced skills:\n {2}fmt\n/);
    assert.equal(fs.readFileSync(path.join(root, "skills/fmt/SKILL.md"), "utf8"), "fmt from the clone\n");
    assert.equal(fs.existsSync(path.join(root, "skills/fmt/.git")), false);
  });

  // Each entry below would make the sync replace something that is not the
  // entry's own skill folder: the run refuses it, names it, exits with 1 and
  // leaves every file and folder as it was.
  const refusals = [
    ["the skills folder itself", "pdf", "skills/SKILL.md"],
    ["the library root", "pdf", "SKILL.md"],
    ["the .git folder", ".git", ".git/SKILL.md"],
    ["the scripts folder", "scripts", "scripts/SKILL.md"],
    ["a hook's folder", "fmt", "hooks/fmt/SKILL.md"],
    ["another skill's folder", "pdf", "skills/other/SKILL.md"],
    ["a group holding other skills", "meta", "skills/meta/SKILL.md"],
    ["a climb out of skills", "pdf", "skills/../pdf/SKILL.md"],
    ["a path outside the root", "pdf", "../elsewhere/skills/pdf/SKILL.md"],
    ["an absolute path", "pdf", "/tmp/skills/pdf/SKILL.md"],
    ["an empty component", "pdf", "skills//pdf/SKILL.md"],
    ["a dot component", "pdf", "skills/./pdf/SKILL.md"],
    ["a name that is a path", "a/b", "skills/a/b/SKILL.md"],
  ];
  for (const [what, name, skillPath] of refusals) {
    for (const command of ["sync", "install"]) {
      it(`${command} refuses an entry naming ${what}`, () => {
        write("skills/other/SKILL.md", "other\n");
        write("skills/meta/deploy/SKILL.md", "deploy\n");
        write("hooks/fmt/hook.json", "{}\n");
        write(".git/HEAD", "ref\n");
        write(".agents/skills/pdf/SKILL.md", "installed\n");
        lock({ fine: { source: "org/repo@fine" }, [name]: { source: `org/repo@${name}`, skillPath } });
        const before = snapshot();
        const r = run(command, {}, "--force");
        assert.equal(r.status, 1, r.out);
        assert.ok(r.out.includes(`"${name}"`), r.out);
        assert.ok(r.out.includes(skillPath), r.out);
        assert.deepEqual(snapshot(), before);
      });
    }
  }

  it("refuses a skill folder reached through a link that leads out of the root", () => {
    const outside = path.join(path.dirname(root), "outside");
    write("pdf/SKILL.md", "precious\n", outside);
    fs.mkdirSync(path.join(root, "skills"), { recursive: true });
    fs.symlinkSync(outside, path.join(root, "skills", "linked"));
    write(".agents/skills/pdf/SKILL.md", "installed\n");
    lock({ pdf: { source: "org/repo@pdf", skillPath: "skills/linked/pdf/SKILL.md" } });
    const r = run("sync", {}, "--force");
    assert.equal(r.status, 1, r.out);
    assert.equal(fs.readFileSync(path.join(outside, "pdf/SKILL.md"), "utf8"), "precious\n");
  });

  it("prints its usage for help and for an unknown word", () => {
    lock({});
    assert.equal(run("help").status, 0);
    const unknown = run("frobnicate");
    assert.equal(unknown.status, 1);
    assert.match(unknown.out, /Usage: node scripts\/skills-manage\.mjs <lock\|install\|sync\|check\|update> \[--force\]/);
  });
});
