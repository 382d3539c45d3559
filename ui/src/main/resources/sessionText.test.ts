import { describe, expect, it } from "vitest";
import { session } from "../../test/fixtures";
import type { SessionMessage } from "../../types/model";
import { filterSessions, relativeTime, sessionMarkdown, sessionToolLabel } from "./sessionText";


const NOW = Date.parse("2024-06-10T12:00:00Z");
const ago = (ms: number) => new Date(NOW - ms).toISOString();

describe("the relative time of a session", () => {
  it.each([
    [null, "—"],
    ["yesterday-ish", "—"],
    [ago(59_000), "just now"],
    [ago(59 * 60_000 + 59_000), "59m ago"],
    [ago(23 * 3_600_000 + 59 * 60_000), "23h ago"],
    [ago(6 * 86_400_000 + 23 * 3_600_000), "6d ago"],
  ])("%j reads %j", (stamp, text) => {
    expect(relativeTime(stamp, NOW)).toBe(text);
  });

  it("gives a week-old session its date", () => {
    expect(relativeTime(ago(7 * 86_400_000), NOW)).toMatch(/2024/);
  });
});

describe("the session filter", () => {
  const list = [
    session("a", { title: "Fix login", workspace: "/src/app", gitBranch: "main" }),
    session("b", { tool: "codex", title: "Refactor", workspace: null, gitBranch: "feature/login" }),
    session("c", { tool: "cursor", title: "Docs" }),
  ];
  it.each([
    ["everything", "", "", ["a", "b", "c"]],
    ["a tool", "codex", "", ["b"]],
    ["a text in the title or the branch", "", " LOGIN ", ["a", "b"]],
    ["a text in the workspace", "", "src/app", ["a"]],
    ["one character, which filters nothing", "", "x ", ["a", "b", "c"]],
    ["a tool and a text", "claude", "login", ["a"]],
  ])("keeps %s", (_name, tool, text, keys) => {
    expect(filterSessions(list, tool, text).map((s) => s.sessionKey)).toEqual(keys);
  });

  it("labels the open standard in two words", () => {
    expect(["openstandard", "claude", "other"].map(sessionToolLabel)).toEqual(["Open Standard", "Claude", "other"]);
  });
});

describe("a session as Markdown", () => {
  const messages: SessionMessage[] = [
    { role: "user", text: "Fix the login", toolName: null, timestamp: "2024-06-10T10:00:00Z" },
    { role: "tool", text: "ls -la", toolName: "Bash", timestamp: null },
    { role: "assistant", text: "Done.", toolName: null, timestamp: null },
  ];

  it("lists the known meta items and every message", () => {
    const s = session("k", { title: "Login", workspace: "/src/app", gitBranch: "main", model: "opus", updatedAt: "2024-06-10T11:00:00Z" });
    expect(sessionMarkdown(s, messages)).toBe(
      [
        "# Login",
        "",
        "**Tool:** claude · **Workspace:** /src/app · **Branch:** main · **Model:** opus · **Updated:** 2024-06-10T11:00:00Z",
        "",
        "---",
        "",
        "### User — 2024-06-10T10:00:00Z",
        "",
        "Fix the login",
        "",
        "---",
        "",
        "### Bash",
        "",
        "```",
        "ls -la",
        "```",
        "",
        "---",
        "",
        "### Assistant",
        "",
        "Done.",
      ].join("\n"),
    );
  });

  it("names a missing workspace and an empty transcript", () => {
    expect(sessionMarkdown(session("k", { title: "T" }), [])).toBe(
      "# T\n\n**Tool:** claude · **Workspace:** unknown workspace\n\n---\n\n_No readable messages in this session._",
    );
  });
});
