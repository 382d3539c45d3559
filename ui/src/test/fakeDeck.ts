// A stand-in for the native side of the bridge: records what the page posts and answers
// through `handle` (its return value is the "ok" result; what it throws is the "err" value).

export interface PostedMessage {
  kind: string;
  [key: string]: unknown;
}

export interface FakeDeck {
  posted: PostedMessage[];
  /** The command names invoked so far, in order. */
  invoked(): string[];
}

export function installFakeDeck(
  options: { label?: string; handle?: (message: PostedMessage) => unknown } = {},
): FakeDeck {
  const posted: PostedMessage[] = [];
  window.__DECK__ = {
    label: options.label ?? "main",
    async post(text) {
      const message = JSON.parse(text) as PostedMessage;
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
    invoked: () => posted.filter((m) => m.kind === "invoke").map((m) => m.cmd as string),
  };
}

/** Answers commands by name; any other message gets null. */
export function byCommand(answers: Record<string, (args: unknown) => unknown>) {
  return (message: PostedMessage) =>
    message.kind === "invoke" ? answers[message.cmd as string]?.(message.args) : null;
}
