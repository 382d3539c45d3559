// The desktop application at rest: started on a fresh HOME, its window loaded, then left
// alone for 5 s. For each of its processes (the main one and the web and network processes
// WebKit started for it) the resident, proportional and private memory as
// /proc/<pid>/smaps_rollup tells them, and where that memory lies; the main process's
// threads. Several runs, each in its own HOME; prints the range and the median over the
// runs, and exits 1 when a median misses its target: the proportional sizes of all the
// processes together, the main process's threads and its private memory.
//
//   cmake --build build && xvfb-run -a -s "-screen 0 1600x1000x24" node bench/idle_app_bench.mjs [runs]
//
// VDECK_BIN names the executable (default build/bin/velmont-deck).

import { spawn } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const repo = join(dirname(fileURLToPath(import.meta.url)), "..");
const binary = resolve(process.env.VDECK_BIN ?? join(repo, "build", "bin", "velmont-deck"));
const RUNS = Number(process.argv[2] ?? 3);
const IDLE_MS = 5000;
const TARGET_THREADS = 24;
const TARGET_MAIN_PRIVATE_MIB = 40;
const TARGET_PSS_SUM_MIB = 160;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, "utf8");
  const field = (name) => text.match(new RegExp(`^${name}:\\s*(.*)$`, "m"))?.[1] ?? "";
  return {
    name: field("Name"),
    ppid: Number(field("PPid")),
    threads: Number(field("Threads")),
    rssMiB: Number.parseInt(field("VmRSS"), 10) / 1024,
  };
}

// Resident, proportional (each shared page divided among the processes that map it) and
// private (mapped by this process alone) memory, in MiB.
function memory(pid) {
  const text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
  const kib = (name) => Number(text.match(new RegExp(`^${name}:\\s*(\\d+) kB$`, "m"))?.[1] ?? 0);
  return {
    rss: kib("Rss") / 1024,
    pss: kib("Pss") / 1024,
    private: (kib("Private_Clean") + kib("Private_Dirty")) / 1024,
  };
}

// The process's threads counted by name, a number at the end of a name left out
// (llvmpipe-0, llvmpipe-1, ...).
function threadNames(pid) {
  const counts = new Map();
  for (const task of readdirSync(`/proc/${pid}/task`)) {
    try {
      const name = readFileSync(`/proc/${pid}/task/${task}/comm`, "utf8").trim().replace(/-?\d+$/, "");
      counts.set(name, (counts.get(name) ?? 0) + 1);
    } catch {
      // Ended while listed.
    }
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([name, n]) => `${name} ${n}`).join(", ");
}

// A process's proportional memory by where it lies, from its mappings: the
// program's own files, anonymous memory (every heap and stack, the program's and
// the libraries' alike, the web process's JavaScript heap among them), WebKit's and
// JavaScriptCore's libraries, the GL drivers (Mesa and what it loads: LLVM, the DRI
// drivers), the other libraries and data files, and shared memory (window buffers).
const KINDS = ["program", "heaps and stacks", "WebKit and JSC", "GL drivers", "other libraries", "shared memory"];
function kindOf(name) {
  if (name === binary || name === join(dirname(binary), "libvelmont-deck-desktop.so")) return "program";
  if (name === "" || name.startsWith("[")) return "heaps and stacks";
  if (/\/(libwebkit2gtk|libjavascriptcoregtk)-/.test(name)) return "WebKit and JSC";
  if (/\/dri\/|libLLVM|_mesa\.so|libglapi|libgbm|libgallium|libz3|libdrm|libxcb-dri|libsensors|libpciaccess|libedit/.test(name))
    return "GL drivers";
  if (name.startsWith("/SYSV") || name.startsWith("/memfd:") || name.startsWith("/dev/shm/")) return "shared memory";
  return "other libraries";
}

function proportionalByKind(pid) {
  const kib = Object.fromEntries(KINDS.map((k) => [k, 0]));
  let kind = null;
  for (const line of readFileSync(`/proc/${pid}/smaps`, "utf8").split("\n")) {
    const mapping = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (mapping) kind = kindOf(mapping[1].replace(/ \(deleted\)$/, ""));
    else if (kind && line.startsWith("Pss:")) kib[kind] += Number.parseInt(line.slice(4), 10);
  }
  return kib;
}

// Every process descended from `root`, by walking the parents /proc gives.
function descendants(root) {
  const all = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      all.push({ pid: Number(entry), ...status(entry) });
    } catch {
      // Gone while listed.
    }
  }
  const found = [];
  const parents = new Set([root]);
  for (let grew = true; grew; ) {
    grew = false;
    for (const p of all) {
      if (!parents.has(p.pid) && parents.has(p.ppid)) {
        parents.add(p.pid);
        found.push(p);
        grew = true;
      }
    }
  }
  return found;
}

async function oneRun() {
  const home = mkdtempSync(join(tmpdir(), "vdeck-idle-"));
  const runtime = join(home, "runtime");
  mkdirSync(runtime, { mode: 0o700 });
  const app = spawn(binary, [], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, ".config"),
      XDG_DATA_HOME: join(home, ".local", "share"),
      XDG_CACHE_HOME: join(home, ".cache"),
      XDG_RUNTIME_DIR: runtime,
      MESA_SHADER_CACHE_DISABLE: "true",
    },
    stdio: ["ignore", "ignore", "ignore"],
    detached: true,
  });
  try {
    // Loaded: the page's web process is up and the main process has stopped growing.
    const until = Date.now() + 60000;
    let last = 0;
    for (;;) {
      if (Date.now() > until) throw new Error("the application did not settle within 60 s");
      await sleep(500);
      const web = descendants(app.pid).some((p) => p.name.startsWith("WebKitWebProces"));
      const rss = status(app.pid).rssMiB;
      if (web && Math.abs(rss - last) < 0.5) break;
      last = rss;
    }
    await sleep(IDLE_MS);
    const processes = [{ pid: app.pid, ...status(app.pid) }, ...descendants(app.pid)].map((p) => ({
      ...p,
      ...memory(p.pid),
      kinds: proportionalByKind(p.pid),
    }));
    return { processes, names: threadNames(app.pid) };
  } finally {
    try {
      process.kill(-app.pid, "SIGTERM");
    } catch {}
    await new Promise((r) => (app.exitCode !== null ? r() : app.once("exit", r)));
    rmSync(home, { recursive: true, force: true });
  }
}

const range = (xs, digits = 0) => {
  const lo = Math.min(...xs).toFixed(digits);
  const hi = Math.max(...xs).toFixed(digits);
  return lo === hi ? lo : `${lo}–${hi}`;
};

const median = (xs) => {
  const sorted = [...xs].sort((a, b) => a - b);
  const n = sorted.length;
  return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
};
const spread = (xs, digits = 0) => `${range(xs, digits)} (median ${median(xs).toFixed(digits)})`;

let missed = false;
function figure(text, values, target, unit, digits = 0) {
  const ok = median(values) <= target;
  if (!ok) missed = true;
  console.log(`${text}: ${spread(values, digits)}${unit} (target ≤ ${target}, ${ok ? "within" : "MISSED"})`);
}

const runs = [];
for (let i = 0; i < RUNS; i++) runs.push(await oneRun());

console.log(`idle ${IDLE_MS / 1000} s after the window loaded, ${RUNS} runs; MiB, range (median) over the runs:`);
const names = [...new Set(runs.flatMap((r) => r.processes.map((p) => p.name)))];
for (const name of names) {
  const of = runs.flatMap((r) => r.processes.filter((p) => p.name === name));
  const counts = runs.map((r) => r.processes.filter((p) => p.name === name).length);
  console.log(
    `${name} (${range(counts)} a run): ${range(of.map((p) => p.threads))} threads, ` +
      `resident ${spread(of.map((p) => p.rss), 1)}, proportional ${spread(of.map((p) => p.pss), 1)}, ` +
      `private ${spread(of.map((p) => p.private), 1)}`,
  );
  console.log(
    "  proportional by kind: " +
      KINDS.map((k) => `${k} ${range(of.map((p) => p.kinds[k] / 1024), 1)}`).join(", "),
  );
}
const main = runs.map((r) => r.processes[0]);
figure("all processes, proportional", runs.map((r) => r.processes.reduce((sum, p) => sum + p.pss, 0)), TARGET_PSS_SUM_MIB, " MiB", 1);
figure("main process, threads", main.map((p) => p.threads), TARGET_THREADS, "");
figure("main process, private", main.map((p) => p.private), TARGET_MAIN_PRIVATE_MIB, " MiB", 1);
console.log(`main process threads by name (last run): ${runs.at(-1).names}`);
process.exitCode = missed ? 1 : 0;
