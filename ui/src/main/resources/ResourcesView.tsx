// The "skills" route: a small rail beside one of three panes — the public skills directory
// with the starred skills, the pre-flight check of command-line tools, and the reader of the
// AI tools' session transcripts.

import { BookOpen, MessagesSquare, Wrench } from "lucide-react";
import { useState, type ReactNode } from "react";
import type { ManagerState } from "../manager/managerState";
import { useSelector } from "../../shared/store";
import { SessionsPane } from "./SessionsPane";
import { sessions as defaultSessions, type SessionState } from "./sessionState";
import { SkillsPane } from "./SkillsPane";
import { skillDirectory as defaultDirectory, type SkillDirectoryState } from "./skillDirectoryState";
import { toolChecks as defaultToolChecks, type ToolCheckState } from "./toolCheckState";
import { ToolsPane } from "./ToolsPane";
import "./resources.css";

export type ResourcePane = "skills" | "tools" | "sessions";

export interface ResourcesViewProps {
  manager: ManagerState;
  directory?: SkillDirectoryState;
  toolChecks?: ToolCheckState;
  sessions?: SessionState;
}

export function ResourcesView({
  manager,
  directory = defaultDirectory,
  toolChecks = defaultToolChecks,
  sessions = defaultSessions,
}: ResourcesViewProps) {
  // Unknown until the Manager's first load; until then the directory counts as off.
  const directoryOn = useSelector(manager.store, (m) => m.data?.settings.skills.enabled === true);
  const [chosen, setChosen] = useState<ResourcePane | null>(null);
  const wanted = chosen ?? (directoryOn ? "skills" : "tools");
  const pane = wanted === "skills" && !directoryOn ? "tools" : wanted;

  const entry = (id: ResourcePane, title: string, subtitle: string, icon: ReactNode) => (
    <button
      type="button"
      className="rail-entry"
      aria-current={pane === id ? "true" : undefined}
      onClick={() => setChosen(id)}
    >
      {icon}
      <span className="rail-entry-text">
        <span className="rail-entry-title">{title}</span>
        <span className="rail-entry-sub">{subtitle}</span>
      </span>
    </button>
  );

  return (
    <section className="resources" aria-label="Resources">
      <nav className="rail" aria-label="Resources">
        <h2 className="rail-heading">Resources</h2>
        {directoryOn && entry("skills", "Skills", "quillery", <BookOpen size={16} aria-hidden />)}
        {entry("tools", "Tools", "CLI preflight", <Wrench size={16} aria-hidden />)}
        {entry("sessions", "Sessions", "Codex, Claude, Cursor", <MessagesSquare size={16} aria-hidden />)}
      </nav>
      <div className="resources-pane">
        {pane === "skills" && <SkillsPane directory={directory} notices={manager.notices} />}
        {pane === "tools" && <ToolsPane toolChecks={toolChecks} notices={manager.notices} />}
        {pane === "sessions" && <SessionsPane sessions={sessions} notices={manager.notices} />}
      </div>
    </section>
  );
}
