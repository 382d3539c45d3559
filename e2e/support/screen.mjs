// The X display as a whole and the programs that act on it from outside the application:
// xdotool for keys and windows, xclip for the clipboard, xwd for a picture of the whole
// screen. A WebDriver screenshot shows one web view; these show what a user would see.

import { execFileSync, spawn } from "node:child_process";
import { mkdirSync, writeFileSync } from "node:fs";
import { basename, join } from "node:path";
import { deflateSync } from "node:zlib";

import { screenshotDir } from "./deck.mjs";

export function xdotool(...args) {
  return execFileSync("xdotool", args, { encoding: "utf8", timeout: 10000 }).trim();
}

/** Ids of the visible windows whose name matches `name` (an extended regular expression). */
export function visibleWindows(name) {
  try {
    return xdotool("search", "--onlyvisible", "--name", name).split("\n").filter(Boolean);
  } catch {
    // xdotool exits 1 when nothing matches.
    return [];
  }
}

/** Sends keys to whatever has the keyboard, as a user's keyboard would. */
export function pressKeys(...keys) {
  xdotool("key", "--clearmodifiers", ...keys);
}

export function typeText(text) {
  xdotool("type", "--delay", "30", text);
}

export function clipboardText() {
  return execFileSync("xclip", ["-o", "-selection", "clipboard"], { encoding: "utf8", timeout: 5000 });
}

/**
 * Starts another X application that holds the keyboard, standing for whatever the user
 * worked in before the hot key. Returns its window id and a stop function.
 */
export async function otherApplication(title) {
  const child = spawn("xmessage", ["-name", title, "-title", title, "-geometry", "700x420+40+40", `${title}: the user's work`], {
    stdio: "ignore",
  });
  let id = null;
  const until = Date.now() + 10000;
  while (!id && Date.now() < until) {
    id = visibleWindows(`^${title}$`)[0] ?? null;
    if (!id) await new Promise((r) => setTimeout(r, 100));
  }
  if (!id) {
    child.kill();
    throw new Error(`${title} did not show`);
  }
  xdotool("windowfocus", "--sync", id);
  return { id, stop: () => child.kill() };
}

/** The window that has the keyboard. */
export function focusedWindow() {
  return xdotool("getwindowfocus");
}

// ---- a picture of the whole screen ----

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function pngChunk(type, data) {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(data.length, 0);
  head.write(type, 4, "ascii");
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])), 0);
  return Buffer.concat([head, data, crc]);
}

/** A ZPixmap XWD dump of a TrueColor picture with 24 or 32 bits per pixel, as RGB bytes. */
function readXwd(xwd) {
  const u32 = (i) => xwd.readUInt32BE(i * 4);
  const headerSize = u32(0);
  const width = u32(4);
  const height = u32(5);
  const byteOrder = u32(7); // 0: LSB first
  const bitsPerPixel = u32(11);
  const bytesPerLine = u32(12);
  const [redMask, greenMask, blueMask] = [u32(14), u32(15), u32(16)];
  const colormapEntries = u32(19);
  if (bitsPerPixel !== 32 && bitsPerPixel !== 24) throw new Error(`xwd: ${bitsPerPixel} bits per pixel is not handled`);
  const bytesPerPixel = bitsPerPixel / 8;
  const shift = (mask) => 31 - Math.clz32(mask & -mask);
  const [rs, gs, bs] = [shift(redMask), shift(greenMask), shift(blueMask)];
  const pixels = headerSize + colormapEntries * 12;
  const rgb = Buffer.alloc(width * height * 3);
  for (let y = 0; y < height; y++) {
    for (let x = 0; x < width; x++) {
      const at = pixels + y * bytesPerLine + x * bytesPerPixel;
      const p = byteOrder === 0 ? xwd.readUIntLE(at, bytesPerPixel) : xwd.readUIntBE(at, bytesPerPixel);
      const to = (y * width + x) * 3;
      rgb[to] = (p >>> rs) & 0xff;
      rgb[to + 1] = (p >>> gs) & 0xff;
      rgb[to + 2] = (p >>> bs) & 0xff;
    }
  }
  return { width, height, rgb };
}

function png({ width, height, rgb }) {
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    pngChunk("IHDR", ihdr),
    pngChunk("IDAT", deflateSync(raw)),
    pngChunk("IEND", Buffer.alloc(0)),
  ]);
}

const xwd = (...args) => execFileSync("xwd", ["-silent", ...args], { maxBuffer: 64 * 1024 * 1024, timeout: 10000 });

/** Where the X window `id` stands on the screen, and its size. */
export function windowGeometry(id) {
  const geometry = xdotool("getwindowgeometry", id);
  const [, x, y] = /Position: (-?\d+),(-?\d+)/.exec(geometry) ?? [];
  const [, width, height] = /Geometry: (\d+)x(\d+)/.exec(geometry) ?? [];
  return { x: Number(x), y: Number(y), width: Number(width), height: Number(height) };
}

/**
 * Saves the whole screen as <test file>-<name>.png beside the web views' screenshots. The
 * root window's picture misses what Xvfb keeps off its frame buffer (the palette's web
 * view), so the windows named in `windows` are read one by one and laid over it.
 */
export function screenPicture(testFile, name, windows = []) {
  const screen = readXwd(xwd("-root"));
  for (const id of windows) {
    const win = readXwd(xwd("-id", id));
    const { x, y } = windowGeometry(id);
    for (let row = 0; row < win.height; row++) {
      const sy = y + row;
      if (sy < 0 || sy >= screen.height) continue;
      const from = Math.max(0, -x);
      const to = Math.min(win.width, screen.width - x);
      if (to <= from) continue;
      win.rgb.copy(screen.rgb, (sy * screen.width + x + from) * 3, (row * win.width + from) * 3, (row * win.width + to) * 3);
    }
  }
  mkdirSync(screenshotDir, { recursive: true });
  const file = join(screenshotDir, `${basename(testFile).replace(/\.test\.mjs$/, "")}-${name}.png`);
  writeFileSync(file, png(screen));
  return file;
}
