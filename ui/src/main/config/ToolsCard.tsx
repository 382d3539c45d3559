// The Tools card: each of the nine tools switched on or off, and, for the one opened, where
// the deck writes each kind for it, with a reveal of the target.

import * as Collapsible from "@radix-ui/react-collapsible";
import { ChevronRight, FolderOpen } from "lucide-react";
import { useState } from "react";
import { revealPath } from "../../shared/openLinks";
import { IconButton } from "../../shared/ui/Button";
import { Card } from "../../shared/ui/Card";
import { Switch } from "../../shared/ui/Switch";
import { TOOL_LABELS, TOOL_ORDER } from "../../shared/vocabulary";
import type { ToolId } from "../../types/model";
import type { CardProps } from "./ConfigView";
import { useSettingsSave } from "./settingsSave";
import { toolTargets } from "./toolTargets";

export function ToolsCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  const [open, setOpen] = useState<ToolId | null>(null);
  const setEnabled = (tool: ToolId, enabled: boolean) =>
    void save((fresh) => ({ ...fresh, tools: { ...fresh.tools, [tool]: { ...fresh.tools[tool], enabled } } }));

  return (
    <Card
      title="Tools"
      description={
        <>
          Enabled tools appear as columns in the manager. Kiro, Copilot, Antigravity, and Grok are off by default — enable
          them here when you use those tools. Expand a tool to see where the deck writes skills, agents, rules, hooks, and
          commands; use <FolderOpen size={12} aria-label="reveal" /> to reveal the target in Finder.
        </>
      }
    >
      <ul className="config-tools">
        {TOOL_ORDER.map((tool) => {
          const label = TOOL_LABELS[tool];
          const isOpen = open === tool;
          return (
            <Collapsible.Root key={tool} asChild open={isOpen} onOpenChange={(o) => setOpen(o ? tool : null)}>
              <li className="config-tool">
                <div className="config-tool-head">
                  <Switch
                    label={label}
                    checked={settings.tools[tool].enabled}
                    disabled={saving}
                    onChange={(on) => setEnabled(tool, on)}
                  />
                  <Collapsible.Trigger className="config-tool-name">
                    <ChevronRight size={14} aria-hidden className="chevron" />
                    {label}
                  </Collapsible.Trigger>
                </div>
                <Collapsible.Content>
                  <table className="data-table">
                    <tbody>
                      {toolTargets(tool, settings.tools[tool]).map((row) => (
                        <tr key={row.kind}>
                          <th scope="row">{row.label}</th>
                          <td className="config-target">
                            {row.path === null ? (
                              <span className="muted">Not projected</span>
                            ) : (
                              <>
                                <div className="mono config-path" title={row.path}>
                                  {row.path}
                                </div>
                                {row.detail && <div className="muted">{row.detail}</div>}
                              </>
                            )}
                          </td>
                          <td>
                            <IconButton
                              label={`Reveal ${label} ${row.label} target`}
                              icon={<FolderOpen size={12} aria-hidden />}
                              disabled={saving || row.path === null}
                              onClick={() =>
                                row.path !== null && void revealPath(row.path, manager.notices, `${row.label}: ${row.path}`)
                              }
                            />
                          </td>
                        </tr>
                      ))}
                    </tbody>
                  </table>
                </Collapsible.Content>
              </li>
            </Collapsible.Root>
          );
        })}
      </ul>
    </Card>
  );
}
