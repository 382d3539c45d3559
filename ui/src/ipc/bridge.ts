/*
 * Client of the bridge between the page and the native side (WebKitGTK).
 *
 * Native → page, before any page script runs, the native side defines
 *
 *   window.__DECK__ = { label: "main" | "palette" | "install", post(message: string): Promise<string> }
 *
 * `post` carries one JSON text to the native side and resolves with its reply, itself a JSON text:
 * {"ok": <result>} or {"err": <rejection>}, the rejection being an IpcError object
 * {"code", "details", "message"} or a plain text.
 *
 * Messages (JSON objects told apart by "kind"):
 *   {"kind":"invoke","cmd":"cmd_x","args":{...}}        a command; a channel argument is written
 *                                                       {"__channel": <number>}
 *   {"kind":"emit","event":"name","payload":<json|null>} an event for every window, this one included
 *   {"kind":"window","op":"hide"|"close"|"show"}         acts on the calling window
 *   {"kind":"window","op":"setSize","width":n,"height":n} logical size of the calling window
 *   {"kind":"updater","op":"check"}                      → {"ok": null | {"version","body"}}
 *   {"kind":"updater","op":"install"}                    downloads and installs the offered update
 *   {"kind":"restart"}
 *   {"kind":"clipboard","text":"..."}
 *   {"kind":"dialog","op":"pickFolder","title":"..."}    → {"ok": "<path>" | null}
 *   {"kind":"keep","id":n,"text":<JSON text>}          a long text for later messages to refer to:
 *                                                       {"\ud800kept": n} stands for it there
 *   {"kind":"forget","id":n}                             the native side may let go of text n
 *                                                       (it keeps a few at most; a message that
 *                                                       refers to one it let go of is rejected
 *                                                       with code "kept_text_missing")
 *   {"kind":"notification","op":"permission"|"request"|"show","title":..,"body":..}
 *                                                       → {"ok": "granted" | "denied" | null}
 *
 * Native → page, by evaluating script in the views:
 *   window.__DECK_EVENTS__(batch)              in every view, for the events emitted since the last
 *                                              batch: a JSON text of [[name, payload], ...] in the
 *                                              order they were emitted, each handed on to
 *   window.__DECK_EVENT__(name, payload)       which calls the event's listeners
 *   window.__DECK_CHANNEL__(id, message)       only in the view whose call passed the channel: each
 *                                              window numbers its channels on its own, from 1
 *   window.__DECK_WINDOW__("focus", boolean)   only in the window whose focus changed
 * The other arguments are JSON values written as script literals. This module installs the four
 * functions when it loads.
 */

import { recordCall } from "./startupTiming";

export interface DeckNative {
  label: string;
  post(message: string): Promise<string>;
}

declare global {
  interface Window {
    __DECK__?: DeckNative;
    __DECK_EVENTS__?: (batch: string) => void;
    __DECK_EVENT__?: (name: string, payload: unknown) => void;
    __DECK_CHANNEL__?: (id: number, message: unknown) => void;
    __DECK_WINDOW__?: (what: string, value: unknown) => void;
  }
}

const NO_BRIDGE =
  "The Velmont Deck native bridge is not available: this page works only inside the Velmont Deck app.";

/** The label of the window this page runs in, or null outside the app. */
export function windowLabel(): string | null {
  return window.__DECK__?.label ?? null;
}

interface Message {
  kind: string;
  cmd?: string;
  [field: string]: unknown;
}

/**
 * A value written to JSON once and sent as that text in any number of calls: an Apply hands
 * the same item list to a dozen commands.
 */
export class JsonText {
  /** The number the native side keeps this text by, once it has been handed over. */
  private keptAs: number | null = null;
  private sent = 0;

  private constructor(readonly text: string) {}

  /**
   * The text to splice into a message: a long text that goes out a second time is handed over
   * once and from then on only referred to (`keep` lists what to hand over first).
   */
  spliceText(keep: JsonText[], whole: boolean): string {
    this.sent++;
    if (whole || this.text.length < KEEP_FROM || (this.keptAs === null && this.sent < 2)) return this.text;
    if (this.keptAs === null) {
      this.keptAs = ++lastKeptId;
      keep.push(this);
    }
    return `{"\\ud800kept":${this.keptAs}}`;
  }

  /** Tells the native side it may let go of this text: call it when no call will carry it again. */
  release(): void {
    if (this.keptAs === null) return;
    const id = this.keptAs;
    this.keptAs = null;
    post({ kind: "forget", id }).catch(() => {});
  }

  /** Sends the text whole from now on, until it is handed over again. */
  forgotten(): void {
    this.keptAs = null;
  }

  /** The message that hands this text over. */
  keepMessage(): string {
    return `{"kind":"keep","id":${this.keptAs},"text":${this.text}}`;
  }

  static of(value: unknown): JsonText {
    return new JsonText(JSON.stringify(value));
  }

  /** The one array holding the elements of each written array, in order. */
  static joinArrays(parts: readonly JsonText[]): JsonText {
    const inner = parts.map((p) => p.text.slice(1, -1)).filter((t) => t.trim() !== "");
    return new JsonText(`[${inner.join(",")}]`);
  }
}

// A text shorter than this crosses faster than it is kept.
const KEEP_FROM = 16 * 1024;
let lastKeptId = 0;

interface Written {
  text: string;
  // The texts spliced in, and those among them to hand over before the message.
  texts: JsonText[];
  keep: JsonText[];
}

// The message's JSON text, each JsonText in it spliced in where it stands (`whole`: never as a
// reference). It is first written as a placeholder no value from the native side or the
// keyboard holds: a lone surrogate (written "\ud800") followed by a number drawn for this
// message.
function writeMessage(message: Message, whole = false): Written {
  const texts: JsonText[] = [];
  const keep: JsonText[] = [];
  const tag = `\ud800${Math.floor(Math.random() * 2 ** 32)}:`;
  const text = JSON.stringify(message, (_key, value: unknown) => {
    if (!(value instanceof JsonText)) return value;
    texts.push(value);
    return tag + (texts.length - 1);
  });
  if (texts.length === 0) return { text, texts, keep };
  const spliced = texts.map((t) => t.spliceText(keep, whole));
  const written = JSON.stringify(tag).slice(1, -1);
  let out = "";
  let from = 0;
  for (let i = 0; i < spliced.length; i++) {
    const placeholder = `"${written}${i}"`;
    const at = text.indexOf(placeholder, from);
    out += text.slice(from, at) + spliced[i];
    from = at + placeholder.length;
  }
  return { text: out + text.slice(from), texts, keep };
}

function isKeptTextMissing(replyText: string): boolean {
  return replyText.startsWith('{"err":{"code":"kept_text_missing"');
}

async function post<T>(message: Message): Promise<T> {
  const native = window.__DECK__;
  if (!native) throw NO_BRIDGE;
  const start = performance.now();
  const written = writeMessage(message);
  // Handed over ahead of the message, which the native side reads after them.
  for (const t of written.keep) native.post(t.keepMessage()).catch(() => {});
  const sent = performance.now();
  let replyText = await native.post(written.text);
  if (written.texts.length > 0 && isKeptTextMissing(replyText)) {
    for (const t of written.texts) t.forgotten();
    replyText = await native.post(writeMessage(message, true).text);
  }
  const replied = performance.now();
  let reply: unknown;
  try {
    reply = JSON.parse(replyText);
  } catch {
    throw `The native side sent a reply that is not JSON: ${replyText}`;
  }
  recordCall(message.cmd ?? message.kind, start, sent, replied, performance.now());
  if (reply !== null && typeof reply === "object") {
    if (Object.hasOwn(reply, "ok")) return (reply as { ok: T }).ok;
    if (Object.hasOwn(reply, "err")) throw (reply as { err: unknown }).err;
  }
  throw `The native side sent a reply without "ok" or "err": ${replyText}`;
}

/** The text to show for a failed call: an object's "message" field, else the value itself. */
export function errorText(e: unknown): string {
  if (e !== null && typeof e === "object" && "message" in e) return String(e.message);
  if (typeof e === "string") return e;
  if (e !== null && typeof e === "object") {
    try {
      return JSON.stringify(e);
    } catch {
      // A cyclic object has no JSON text; fall through to the generic one.
    }
  }
  return String(e);
}

/** Runs a command; rejects with the native side's rejection value (an IpcError or a text). */
export function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return post<T>({ kind: "invoke", cmd, args });
}

// ---- events ----

type Handler = (payload: unknown) => void;
const eventHandlers = new Map<string, Set<{ handler: Handler }>>();

// One failing listener must not keep the others from hearing the event.
function callEach<T>(targets: Iterable<{ handler: (value: T) => void }>, value: T) {
  for (const target of [...targets]) {
    try {
      target.handler(value);
    } catch (e) {
      console.error(e);
    }
  }
}

export function listen<T = unknown>(name: string, cb: (payload: T) => void): () => void {
  let set = eventHandlers.get(name);
  if (!set) eventHandlers.set(name, (set = new Set()));
  // A fresh entry per call, so listening twice with the same callback needs two unlistens.
  const entry = { handler: cb as Handler };
  set.add(entry);
  return () => {
    set.delete(entry);
  };
}

export function emit(event: string, payload?: unknown): Promise<void> {
  return post<void>({ kind: "emit", event, payload: payload ?? null });
}

// ---- channels ----

const channels = new Map<number, { handler: Handler }>();
let lastChannelId = 0;

/** Streams the messages of one command call; pass it as an argument of that call. */
export class Channel<T> {
  readonly id: number;

  constructor(onMessage: (message: T) => void) {
    this.id = ++lastChannelId;
    channels.set(this.id, { handler: onMessage as Handler });
  }

  /** Stops delivery; messages that still arrive for this id are dropped. */
  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

// ---- the calling window ----

const focusHandlers = new Set<{ handler: (focused: boolean) => void }>();

export function onFocusChanged(cb: (focused: boolean) => void): () => void {
  const entry = { handler: cb };
  focusHandlers.add(entry);
  return () => {
    focusHandlers.delete(entry);
  };
}

export const hideWindow = () => post<void>({ kind: "window", op: "hide" });
export const closeWindow = () => post<void>({ kind: "window", op: "close" });
export const showWindow = () => post<void>({ kind: "window", op: "show" });
export const setWindowSize = (width: number, height: number) =>
  post<void>({ kind: "window", op: "setSize", width, height });

// ---- framework services ----

export interface AvailableUpdate {
  version: string;
  body: string | null;
}

export const checkForUpdate = () => post<AvailableUpdate | null>({ kind: "updater", op: "check" });
export const installUpdate = () => post<void>({ kind: "updater", op: "install" });
export const restartApp = () => post<void>({ kind: "restart" });
export const writeClipboardText = (text: string) => post<void>({ kind: "clipboard", text });
export const pickFolder = (title: string) =>
  post<string | null>({ kind: "dialog", op: "pickFolder", title });

/** null: the user has not decided yet. */
export type NativePermission = "granted" | "denied" | null;
export const notificationPermission = () =>
  post<NativePermission>({ kind: "notification", op: "permission" });
export const requestNotificationPermission = () =>
  post<NativePermission>({ kind: "notification", op: "request" });
export const showNotification = (title: string, body: string) =>
  post<void>({ kind: "notification", op: "show", title, body });

// ---- entry points for the native side ----

window.__DECK_EVENTS__ = (batch) => {
  let events: unknown;
  try {
    events = JSON.parse(batch);
  } catch {
    console.error("The native side sent events that are not JSON");
    return;
  }
  if (!Array.isArray(events)) return;
  // Through the window's own entry, which a test may wrap to watch the events go by.
  for (const event of events) {
    if (Array.isArray(event) && typeof event[0] === "string") window.__DECK_EVENT__?.(event[0], event[1]);
  }
};

window.__DECK_EVENT__ = (name, payload) => {
  const set = eventHandlers.get(name);
  if (set) callEach(set, payload);
};

window.__DECK_CHANNEL__ = (id, message) => {
  const channel = channels.get(id);
  if (channel) callEach([channel], message);
};

window.__DECK_WINDOW__ = (what, value) => {
  if (what === "focus") callEach(focusHandlers, value === true);
};
