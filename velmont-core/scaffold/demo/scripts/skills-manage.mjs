#!/usr/bin/env node
// Keeps the managed upstream skills of this shared root in step.
//
//   node scripts/skills-manage.mjs <lock|install|sync|check|update> [--force]
//
// .skill-lock.json is the source of truth. `lock` writes skills-lock.json
// from it (the lock `npx skills experimental_install` reads and Velmont
// Deck marks library skills by); `install` runs that installer into
// .agents/skills/ and syncs each installed skill over its folder under
// skills/; `sync` and `check` install only when nothing is installed yet;
// `update` reinstalls and stamps each synced entry with its update time.
// A sync only ever replaces an entry's own skill folder under skills/: an
// entry that names anything else stops the run before it writes.
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const SOURCE_LOCK = path.join(ROOT, '.skill-lock.json');
const PROJECT_LOCK = path.join(ROOT, 'skills-lock.json');
const INSTALL_DIR = path.join(ROOT, '.agents', 'skills');
const USAGE = 'Usage: node scripts/skills-manage.mjs <lock|install|sync|check|update> [--force]';

const args = process.argv.slice(2);
const force = args.includes('--force');
const command = args.find((a) => a !== '--force') ?? 'help';

const temporaryDirs = [];
process.on('exit', () => {
  for (const dir of temporaryDirs) fs.rmSync(dir, { recursive: true, force: true });
});

function isDir(p) {
  try {
    return fs.statSync(p).isDirectory();
  } catch {
    return false;
  }
}

function toPosix(text) {
  return String(text).replaceAll('\\', '/');
}

// Strictly inside `base`, by the path's text.
function within(base, p) {
  const rel = path.relative(base, p);
  return rel !== '' && rel !== '..' && !rel.startsWith(`..${path.sep}`) && !path.isAbsolute(rel);
}

// `relative` joined under `base`, or null when it would leave `base`, also
// through a link that already exists on the way.
function inside(base, relative) {
  if (typeof relative !== 'string' || relative === '' || path.isAbsolute(relative)) return null;
  const target = path.resolve(base, toPosix(relative));
  if (!within(base, target)) return null;
  let existing = path.dirname(target);
  while (!fs.existsSync(existing)) existing = path.dirname(existing);
  const realBase = fs.realpathSync(base);
  const realExisting = fs.realpathSync(existing);
  if (realExisting !== realBase && !within(realBase, realExisting)) return null;
  if (fs.existsSync(target) && !within(realBase, fs.realpathSync(target))) return null;
  return target;
}

function isPlainName(name) {
  return name !== '' && name !== '.' && name !== '..' && !/[\\/]/.test(name);
}

// Through a fresh temporary that no file of the user can be: created
// exclusively under a random name, and only ever removed by this call.
function writeAtomically(file, text) {
  for (let attempt = 0; ; ++attempt) {
    const name = `.${path.basename(file)}.vd-${randomBytes(8).toString('hex')}.tmp`;
    const temporary = path.join(path.dirname(file), name);
    let fd;
    try {
      fd = fs.openSync(temporary, 'wx');
    } catch (error) {
      if (error.code === 'EEXIST' && attempt < 16) continue;
      throw error;
    }
    try {
      fs.writeSync(fd, text);
      fs.closeSync(fd);
      fd = undefined;
      fs.renameSync(temporary, file);
    } catch (error) {
      if (fd !== undefined) fs.closeSync(fd);
      fs.rmSync(temporary, { force: true });
      throw error;
    }
    return;
  }
}

function readSourceLock() {
  if (!fs.existsSync(SOURCE_LOCK)) {
    console.log('Missing .skill-lock.json');
    process.exit(1);
  }
  try {
    const lock = JSON.parse(fs.readFileSync(SOURCE_LOCK, 'utf8'));
    if (lock === null || typeof lock !== 'object' || Array.isArray(lock)) throw new Error('not a JSON object');
    if (lock.skills === undefined) lock.skills = {};
    if (lock.skills === null || typeof lock.skills !== 'object' || Array.isArray(lock.skills))
      throw new Error('"skills" is not an object');
    return lock;
  } catch (error) {
    console.error(`Cannot read .skill-lock.json: ${error.message}`);
    process.exit(1);
  }
}

function skillPathOf(name, entry) {
  return toPosix(entry.skillPath ?? `skills/${name}/SKILL.md`);
}

function hashOf(skillPath) {
  const file = inside(ROOT, skillPath);
  if (!file) return '';
  try {
    return createHash('sha256').update(fs.readFileSync(file)).digest('hex');
  } catch {
    return '';
  }
}

// Every entry in the four-member form of a library lock, names sorted.
function writeProjectLock(lock) {
  const skills = Object.create(null);
  for (const name of Object.keys(lock.skills).sort()) {
    const entry = lock.skills[name] ?? {};
    const skillPath = skillPathOf(name, entry);
    skills[name] = {
      source: String(entry.source ?? ''),
      sourceType: String(entry.sourceType ?? 'github'),
      skillPath,
      computedHash: hashOf(skillPath),
    };
  }
  writeAtomically(PROJECT_LOCK, `${JSON.stringify({ version: 1, skills }, null, 2)}\n`);
  console.log(`Wrote ${path.relative(ROOT, PROJECT_LOCK)}`);
}

function installMissing() {
  return !isDir(INSTALL_DIR) || fs.readdirSync(INSTALL_DIR).length === 0;
}

function install() {
  console.log('Installing project skills from skills-lock.json');
  const run = spawnSync('npx', ['skills', 'experimental_install'], { cwd: ROOT, stdio: 'inherit' });
  if (run.error) {
    console.error(run.error.message);
    process.exit(1);
  }
  if (run.status !== 0) process.exit(run.status ?? 1);
}

const clones = new Map();

// A shallow clone of an https repository in a temporary folder, or null.
function cloneOf(url) {
  if (clones.has(url)) return clones.get(url);
  let dir = null;
  if (/^https:\/\/[^/?#\s]/.test(url)) {
    const made = fs.mkdtempSync(path.join(os.tmpdir(), 'skills-manage-'));
    temporaryDirs.push(made);
    const run = spawnSync('git', ['clone', '--depth', '1', '--quiet', '--', url, made], {
      stdio: ['ignore', 'inherit', 'inherit'],
      env: { ...process.env, GIT_ALLOW_PROTOCOL: 'https', GIT_TERMINAL_PROMPT: '0' },
    });
    if (!run.error && run.status === 0) dir = made;
  }
  clones.set(url, dir);
  return dir;
}

function hasLocalChanges(target) {
  if (!fs.existsSync(target)) return false;
  const run = spawnSync('git', ['status', '--porcelain', '--', target], { cwd: ROOT, encoding: 'utf8' });
  return !run.error && run.status === 0 && run.stdout.trim() !== '';
}

// Whether a SKILL.md lies anywhere below the folder's top (links are not
// followed): such a folder groups other skills and is nobody's own.
function holdsOtherSkill(dir) {
  let entries;
  try {
    entries = fs.readdirSync(dir, { withFileTypes: true });
  } catch {
    return false;
  }
  for (const e of entries) {
    if (!e.isDirectory()) continue;
    const sub = path.join(dir, e.name);
    if (fs.existsSync(path.join(sub, 'SKILL.md')) || holdsOtherSkill(sub)) return true;
  }
  return false;
}

// The one folder a lock entry may replace: strictly inside skills/, named
// by plain components, the last of them the entry's own name, not reached
// through a link that leads elsewhere, and holding no other skill below
// its top (so skills/<group>/<name> works, and skills/, the root, .git,
// scripts, hooks or another skill's folder never do). The target, or the
// reason it is refused.
function skillFolderOf(name, entry) {
  const skillPath = skillPathOf(name, entry);
  const parts = skillPath.split('/');
  parts.pop();
  const folder = parts.join('/');
  if (!isPlainName(name)) return { reason: 'its name is not a plain folder name' };
  if (parts.length < 2 || parts[0] !== 'skills' || !parts.every(isPlainName))
    return { reason: `${skillPath} is not a folder inside skills/ named by plain parts` };
  if (parts[parts.length - 1] !== name) return { reason: `${skillPath} is not in a folder named ${name}` };
  const target = inside(ROOT, folder);
  if (!target) return { reason: `${skillPath} leads out of the library` };
  if (holdsOtherSkill(target)) return { reason: `${folder} holds other skills` };
  return { target };
}

// Every entry's folder, before anything is written: one refused entry
// stops the run with nothing deleted or created.
function skillFoldersOrExit(lock) {
  const folders = new Map();
  const refused = [];
  for (const [name, entry] of Object.entries(lock.skills)) {
    const { target, reason } = skillFolderOf(name, entry ?? {});
    if (target) folders.set(name, target);
    else refused.push(`Refusing lock entry "${name}" (skill path ${skillPathOf(name, entry ?? {})}): ${reason}`);
  }
  if (refused.length) {
    for (const line of refused) console.error(line);
    process.exit(1);
  }
  return folders;
}

function sync(lock, folders, { stamp }) {
  const synced = [];
  const skipped = [];
  for (const [name, entry] of Object.entries(lock.skills)) {
    const target = folders.get(name);
    let from;
    if (entry.sourceSkillPath && entry.sourceUrl) {
      const clone = cloneOf(String(entry.sourceUrl));
      from = clone && inside(clone, String(entry.sourceSkillPath));
      if (!from || !isDir(from)) {
        skipped.push(`${name} (missing sync source at ${from ?? entry.sourceUrl})`);
        continue;
      }
    } else {
      from = path.join(INSTALL_DIR, name);
      if (!isDir(from)) {
        skipped.push(`${name} (missing install at ${path.relative(ROOT, from)})`);
        continue;
      }
    }
    if (!force && hasLocalChanges(target)) {
      skipped.push(`${name} (target has local git changes)`);
      continue;
    }
    fs.rmSync(target, { recursive: true, force: true });
    fs.mkdirSync(path.dirname(target), { recursive: true });
    fs.cpSync(from, target, { recursive: true, filter: (source) => path.basename(source) !== '.git' });
    synced.push(name);
    if (stamp) entry.updatedAt = new Date().toISOString();
  }

  console.log('Synced skills:');
  for (const line of synced.length ? synced : ['(none)']) console.log(`  ${line}`);
  console.log('Skipped skills:');
  for (const line of skipped.length ? skipped : ['(none)']) console.log(`  ${line}`);
  if (skipped.length && !force) console.log('Re-run with --force to overwrite managed target folders.');

  if (synced.length) {
    // The hashes in skills-lock.json describe the folders as synced.
    writeProjectLock(lock);
    if (stamp) writeAtomically(SOURCE_LOCK, `${JSON.stringify(lock, null, 2)}\n`);
  }
}

function coverage(lock) {
  const installed = isDir(INSTALL_DIR)
    ? fs.readdirSync(INSTALL_DIR, { withFileTypes: true }).filter((d) => isDir(path.join(INSTALL_DIR, d.name)))
    : [];
  console.log(`Installed ${installed.length} managed skill folder(s) in .agents/skills`);
  const names = new Set(installed.map((d) => d.name));
  const missing = Object.keys(lock.skills).filter((name) => !names.has(name));
  if (missing.length) {
    console.log('Missing from project installs:');
    for (const name of missing) console.log(`  ${name}`);
  }
}

const commands = {
  lock(lock) {
    writeProjectLock(lock);
  },
  install(lock) {
    const folders = skillFoldersOrExit(lock);
    writeProjectLock(lock);
    install();
    sync(lock, folders, { stamp: false });
    coverage(lock);
  },
  sync(lock) {
    const folders = skillFoldersOrExit(lock);
    writeProjectLock(lock);
    if (installMissing()) install();
    sync(lock, folders, { stamp: false });
    coverage(lock);
  },
  check(lock) {
    writeProjectLock(lock);
    if (installMissing()) install();
    coverage(lock);
  },
  update(lock) {
    const folders = skillFoldersOrExit(lock);
    writeProjectLock(lock);
    install();
    sync(lock, folders, { stamp: true });
    coverage(lock);
  },
};

if (!Object.hasOwn(commands, command)) {
  console.log(USAGE);
  process.exit(command === 'help' ? 0 : 1);
}
commands[command](readSourceLock());
