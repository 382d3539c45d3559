// How sessions read as text: their tool's label, the relative time of a row, the filter of the
// list, the role of a message and the Markdown a session is copied as.

import { TOOL_LABELS, isToolId } from "../../shared/vocabulary";
import type { SessionMessage, SessionSummary } from "../../types/model";

export function sessionToolLabel(tool: string): string {
  if (tool === "openstandard") return "Open Standard";
  return isToolId(tool) ? TOOL_LABELS[tool] : tool;
}

const MINUTE = 60_000;
const HOUR = 60 * MINUTE;
const DAY = 24 * HOUR;
const dateFormat = new Intl.DateTimeFormat(undefined, { dateStyle: "medium" });

export function relativeTime(stamp: string | null, now: number = Date.now()): string {
  const at = stamp === null ? Number.NaN : Date.parse(stamp);
  if (Number.isNaN(at)) return "—";
  const ago = now - at;
  if (ago < MINUTE) return "just now";
  if (ago < HOUR) return `${Math.floor(ago / MINUTE)}m ago`;
  if (ago < DAY) return `${Math.floor(ago / HOUR)}h ago`;
  if (ago < 7 * DAY) return `${Math.floor(ago / DAY)}d ago`;
  return dateFormat.format(at);
}

/** The chosen tool ("" for all), and a text of at least two characters in the title, workspace or branch. */
export function filterSessions(list: readonly SessionSummary[], tool: string, text: string): SessionSummary[] {
  const wanted = text.trim().toLowerCase();
  return list.filter((s) => {
    if (tool !== "" && s.tool !== tool) return false;
    if (wanted.length < 2) return true;
    return [s.title, s.workspace ?? "", s.gitBranch ?? ""].join(" ").toLowerCase().includes(wanted);
  });
}

const ROLE_LABELS = { user: "User", assistant: "Assistant", system: "System" } as const;

export function roleLabel(message: SessionMessage): string {
  return message.role === "tool" ? (message.toolName ?? "Tool") : ROLE_LABELS[message.role];
}

export const UNKNOWN_WORKSPACE = "unknown workspace";

export function sessionMarkdown(session: SessionSummary, messages: readonly SessionMessage[]): string {
  const meta = [`**Tool:** ${session.tool}`, `**Workspace:** ${session.workspace ?? UNKNOWN_WORKSPACE}`];
  if (session.gitBranch) meta.push(`**Branch:** ${session.gitBranch}`);
  if (session.model) meta.push(`**Model:** ${session.model}`);
  if (session.startedAt) meta.push(`**Started:** ${session.startedAt}`);
  if (session.updatedAt) meta.push(`**Updated:** ${session.updatedAt}`);
  const head = `# ${session.title}\n\n${meta.join(" · ")}`;
  if (messages.length === 0) return `${head}\n\n---\n\n_No readable messages in this session._`;
  const body = messages.map((m) => {
    const title = `### ${roleLabel(m)}${m.timestamp ? ` — ${m.timestamp}` : ""}`;
    const text = m.role === "tool" ? `\`\`\`\n${m.text}\n\`\`\`` : m.text;
    return `${title}\n\n${text}`;
  });
  return `${head}\n\n---\n\n${body.join("\n\n---\n\n")}`;
}
