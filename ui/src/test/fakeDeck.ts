// A stand-in for the native side of the bridge: records what the page posts and answers
// through `handle` (its return value is the "ok" result; what it throws is the "err" value).

export interface PostedMessage {
  kind: string;
  [key: string]: unknown;
}

export interface FakeDeck {
  /** What the page posted, long texts it handed over spliced back in where it refers to them. */
  posted: PostedMessage[];
  /** The long texts the page has handed over and not let go of, by number. */
  kept: Map<number, string>;
  /** The command names invoked so far, in order. */
  invoked(): string[];
}

// As the native side does, a page keeps at most this many texts; past that the oldest goes.
const MAX_KEPT = 8;

export function installFakeDeck(
  options: { label?: string; handle?: (message: PostedMessage) => unknown } = {},
): FakeDeck {
  const posted: PostedMessage[] = [];
  const kept = new Map<number, string>();
  window.__DECK__ = {
    label: options.label ?? "main",
    async post(text) {
      const keep = /^\{"kind":"keep","id":(\d+),"text":([\s\S]*)\}$/.exec(text);
      if (keep) {
        kept.set(Number(keep[1]), keep[2]!);
        while (kept.size > MAX_KEPT) kept.delete(Math.min(...kept.keys()));
        return '{"ok":null}';
      }
      let missing = false;
      const spliced = text.replace(/\{"\\ud800kept":(\d+)\}/g, (_whole, id: string) => {
        const found = kept.get(Number(id));
        if (found === undefined) missing = true;
        return found ?? "null";
      });
      if (missing) return '{"err":{"code":"kept_text_missing","details":null,"message":"not kept"}}';
      const message = JSON.parse(spliced) as PostedMessage;
      if (message.kind === "forget") {
        kept.delete(message.id as number);
        return '{"ok":null}';
      }
      posted.push(message);
      try {
        return JSON.stringify({ ok: (await options.handle?.(message)) ?? null });
      } catch (e) {
        return JSON.stringify({ err: e });
      }
    },
  };
  return {
    posted,
    kept,
    invoked: () => posted.filter((m) => m.kind === "invoke").map((m) => m.cmd as string),
  };
}

/** Answers commands by name; any other message gets null. */
export function byCommand(answers: Record<string, (args: unknown) => unknown>) {
  return (message: PostedMessage) =>
    message.kind === "invoke" ? answers[message.cmd as string]?.(message.args) : null;
}
