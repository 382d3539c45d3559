// The Sessions pane: the local sessions of Codex, Claude Code and Cursor in a date range, a
// search over them, and the chosen one's transcript, which can be copied as Markdown.

import { Bot, Check, Code2, Copy, MousePointer2, RefreshCw } from "lucide-react";
import { useEffect, useMemo, useState } from "react";
import { errorText, writeClipboardText } from "../../ipc/bridge";
import type { Notices } from "../../shared/notices";
import { useStore } from "../../shared/store";
import { formatDateTime } from "../../shared/vocabulary";
import { Button } from "../../shared/ui/Button";
import { Select } from "../../shared/ui/Select";
import type { SessionMessage, SessionSummary, UsageDateRange } from "../../types/model";
import {
  UNKNOWN_WORKSPACE,
  filterSessions,
  relativeTime,
  roleLabel,
  sessionMarkdown,
  sessionToolLabel,
} from "./sessionText";
import type { SessionState } from "./sessionState";

const RANGES: { value: UsageDateRange; label: string }[] = [
  { value: "today", label: "Today" },
  { value: "last7Days", label: "Last 7 days" },
  { value: "last30Days", label: "Last 30 days" },
  { value: "last90Days", label: "Last 90 days" },
  { value: "allTime", label: "All time" },
];
const COPIED_MARK_MS = 1500;

function ToolIcon({ tool }: { tool: string }) {
  if (tool === "codex") return <Code2 size={14} aria-hidden />;
  if (tool === "cursor") return <MousePointer2 size={14} aria-hidden />;
  return <Bot size={14} aria-hidden />;
}

export function SessionsPane({ sessions, notices }: { sessions: SessionState; notices: Notices }) {
  const s = useStore(sessions.store);
  const [text, setText] = useState("");
  const [tool, setTool] = useState("");

  useEffect(() => {
    if (!sessions.store.get().loaded) void sessions.load();
  }, [sessions]);

  const tools = useMemo(() => [...new Set<string>(s.sessions.map((x) => x.tool))], [s.sessions]);
  // A filter whose chip is gone could not be cleared.
  if (tool !== "" && !(tools.length > 1 && tools.includes(tool))) setTool("");
  const shown = useMemo(() => filterSessions(s.sessions, tool, text), [s.sessions, tool, text]);
  const selected = s.sessions.find((x) => x.sessionKey === s.selectedKey);

  return (
    <div className="pane sessions">
      <div className="pane-head">
        <h1 className="pane-title">Sessions</h1>
        <div className="pane-actions">
          <Select
            label="Sessions date range"
            value={s.range}
            options={RANGES}
            onChange={(v) => void sessions.setRange(v as UsageDateRange)}
          />
          <Button disabled={s.loading} onClick={() => void sessions.load()}>
            <RefreshCw size={14} aria-hidden className={s.loading ? "spin" : undefined} />
            Refresh
          </Button>
        </div>
      </div>
      <p className="pane-text">
        Browse and search your local Codex, Claude Code, and Cursor session history. Nothing here is uploaded — content
        is read live from each tool's own files on this machine, narrowed to the selected date range for speed.
      </p>
      <div className="sessions-columns">
        <div className="sessions-list-column">
          <input
            className="ui-field ui-input"
            placeholder="Search title, workspace, branch…"
            aria-label="Search sessions"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
          {tools.length > 1 && (
            <div className="chips" role="group" aria-label="Session tools">
              {["", ...tools].map((t) => (
                <button
                  key={t || "all"}
                  type="button"
                  className="chip"
                  aria-pressed={tool === t}
                  onClick={() => setTool(t)}
                >
                  {t === "" ? "All" : sessionToolLabel(t)}
                </button>
              ))}
            </div>
          )}
          <SessionList all={s.sessions} shown={shown} loading={s.loading} range={s.range} selectedKey={s.selectedKey} onSelect={(k) => void sessions.select(k)} />
        </div>
        <div className="sessions-transcript">
          {selected ? (
            <Transcript session={selected} s={s} notices={notices} />
          ) : (
            <p className="pane-empty">Select a session to read its transcript.</p>
          )}
        </div>
      </div>
    </div>
  );
}

function SessionList({
  all,
  shown,
  loading,
  range,
  selectedKey,
  onSelect,
}: {
  all: SessionSummary[];
  shown: SessionSummary[];
  loading: boolean;
  range: UsageDateRange;
  selectedKey: string | null;
  onSelect(key: string): void;
}) {
  if (loading && all.length === 0) return <p className="pane-empty">Loading sessions…</p>;
  if (all.length === 0)
    return (
      <p className="pane-empty">
        {range === "allTime"
          ? "No local sessions found for the enabled tools."
          : "No local sessions in this date range. Try a wider range above."}
      </p>
    );
  if (shown.length === 0) return <p className="pane-empty">No sessions match this filter.</p>;
  return (
    <ul className="session-list" aria-label="Sessions">
      {shown.map((x) => (
        <li key={x.sessionKey}>
          <button
            type="button"
            className="session-row"
            aria-current={x.sessionKey === selectedKey ? "true" : undefined}
            onClick={() => onSelect(x.sessionKey)}
          >
            <span className="session-title">
              <ToolIcon tool={x.tool} />
              {x.title}
            </span>
            <span className="session-meta muted">
              {x.workspace ?? UNKNOWN_WORKSPACE} · {relativeTime(x.updatedAt)} · {x.messageCount}
            </span>
          </button>
        </li>
      ))}
    </ul>
  );
}

function Transcript({
  session,
  s,
  notices,
}: {
  session: SessionSummary;
  s: { messages: SessionMessage[]; messagesLoading: boolean; messagesError: string | null };
  notices: Notices;
}) {
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const timer = setTimeout(() => setCopied(false), COPIED_MARK_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const copy = async () => {
    try {
      await writeClipboardText(sessionMarkdown(session, s.messages));
      notices.success("Copied session as Markdown");
      setCopied(true);
    } catch (e) {
      notices.error(errorText(e));
    }
  };
  const line = [session.workspace, session.gitBranch, session.model].filter((x): x is string => !!x);

  return (
    <>
      <div className="pane-head">
        <h2 className="session-heading">
          <ToolIcon tool={session.tool} />
          {session.title}
        </h2>
        <Button size="sm" disabled={s.messagesLoading || s.messages.length === 0} onClick={() => void copy()}>
          {copied ? <Check size={12} aria-hidden /> : <Copy size={12} aria-hidden />}
          Copy as Markdown
        </Button>
      </div>
      <div className="session-line muted">
        <span className="badge badge-outline">{sessionToolLabel(session.tool)}</span> {line.join(" · ")}
      </div>
      <div className="session-body">
        {s.messagesLoading ? (
          <p className="pane-empty">Reading transcript…</p>
        ) : s.messagesError ? (
          <p className="text-destructive">{s.messagesError}</p>
        ) : s.messages.length === 0 ? (
          <p className="pane-empty">This session has no readable messages.</p>
        ) : (
          s.messages.map((m, i) => (
            <article key={i} className={`message message-${m.role}`}>
              <header className="message-head">
                <span className="message-role">{roleLabel(m).toUpperCase()}</span>
                {m.timestamp && <span className="muted">{formatDateTime(m.timestamp)}</span>}
              </header>
              <div className={m.role === "tool" ? "message-text mono" : "message-text"}>{m.text}</div>
            </article>
          ))
        )}
      </div>
    </>
  );
}
