// The "config" route: the settings as a column of cards, one per concern, each saving its own
// part, and a few maintenance actions. Every card works on the settings the Manager last
// loaded; a save reloads the Manager and so every card.

import { FolderOpen } from "lucide-react";
import { useEffect, useState } from "react";
import { invoke, pickFolder } from "../../ipc/bridge";
import { openUrl } from "../../shared/openLinks";
import { useSelector } from "../../shared/store";
import { Button } from "../../shared/ui/Button";
import { Card } from "../../shared/ui/Card";
import { Select } from "../../shared/ui/Select";
import { Switch } from "../../shared/ui/Switch";
import { TextField } from "../../shared/ui/TextField";
import { colorScheme as defaultColorScheme, type ColorSchemeState } from "../../theme/colorScheme";
import {
  COLOR_SCHEMES,
  type ColorScheme,
  type RoundReport,
  type Settings,
  type SkillCliStatus,
} from "../../types/model";
import { roundLeftText } from "../manager/applyNotice";
import type { ManagerState } from "../manager/managerState";
import { addSourceFromPicker } from "../sources";
import { useBusy, useSettingsSave } from "./settingsSave";
import { sourceIds } from "./sourceIds";
import { ToolsCard } from "./ToolsCard";
import { TracingCard } from "./TracingCard";
import "./config.css";

export const QUILLERY_HOME = "https://quillery.dev";
export const APTABASE_HOME = "https://aptabase.com";
export const APTABASE_PRIVACY = "https://aptabase.com/legal/privacy";

export interface CardProps {
  manager: ManagerState;
  settings: Settings;
}

export function ConfigView({
  manager,
  colorScheme = defaultColorScheme,
}: {
  manager: ManagerState;
  colorScheme?: ColorSchemeState;
}) {
  const settings = useSelector(manager.store, (m) => m.data?.settings ?? null);
  if (!settings) return null;
  const props = { manager, settings };
  return (
    <section className="config" aria-label="Config">
      <AppearanceCard {...props} colorScheme={colorScheme} />
      <SourcesCard {...props} />
      <EditorCard {...props} />
      <PaletteCard {...props} />
      <PasteCard {...props} />
      <SuiteFileCard {...props} />
      <SkillsDirectoryCard {...props} />
      <TracingCard {...props} />
      <ToolsCard {...props} />
      <WatcherCard {...props} />
      <TelemetryCard {...props} />
    </section>
  );
}

const SCHEME_OPTIONS = [
  { value: "system", label: "Follow system" },
  { value: "light", label: "Light" },
  { value: "dark", label: "Dark" },
];

function AppearanceCard({ manager, settings, colorScheme }: CardProps & { colorScheme: ColorSchemeState }) {
  const { busy, run } = useBusy(manager);
  const choose = (value: string) => {
    if (!(COLOR_SCHEMES as readonly string[]).includes(value)) return;
    void run(async () => {
      await colorScheme.savePreference(value as ColorScheme);
      await manager.refresh();
    });
  };
  return (
    <Card
      title="Appearance"
      description="Choose an app-wide color scheme. Follow system updates automatically when your operating system appearance changes."
    >
      <div className="config-row">
        <span className="config-label">Color scheme</span>
        <Select
          label="Color scheme"
          value={settings.colorScheme}
          options={SCHEME_OPTIONS}
          disabled={busy}
          onChange={choose}
        />
      </div>
    </Card>
  );
}

function SourcesCard({ manager, settings }: CardProps) {
  const { busy, run } = useBusy(manager);
  const ids = sourceIds(settings.sources.map((s) => s.label));
  const add = () =>
    run(async () => {
      if (await addSourceFromPicker()) await manager.refresh();
    });
  const remove = (id: string) =>
    run(async () => {
      await invoke<Settings>("cmd_remove_source", { input: { id } });
      await manager.refresh();
    });
  return (
    <Card
      title="Sources"
      actions={
        <Button disabled={busy} onClick={() => void add()}>
          Add source…
        </Button>
      }
      description="Ordered shared roots scanned for capabilities. First match wins on collision."
    >
      <ul className="config-list">
        {settings.sources.length === 0 ? (
          <li className="config-list-row">
            <span className="config-list-name">Default</span>
            <span className="mono">{settings.sharedRoot}</span>
            <span className="muted">fallback — add your own root to replace it</span>
          </li>
        ) : (
          settings.sources.map((s, i) => (
            <li key={`${i}:${s.path}`} className="config-list-row">
              <span className="config-list-name">{s.label}</span>
              <span className="mono">{s.path}</span>
              <Button size="sm" disabled={busy} onClick={() => void remove(ids[i]!)}>
                Remove
              </Button>
            </li>
          ))
        )}
      </ul>
    </Card>
  );
}

const EDITOR_OPTIONS = [
  { value: "default", label: "System default" },
  { value: "vscode", label: "Visual Studio Code" },
  { value: "cursor", label: "Cursor" },
  { value: "custom", label: "Custom…" },
];

function EditorCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  const stored = settings.editor;
  const [kind, setKind] = useState(stored.kind);
  const [app, setApp] = useState(stored.customApp ?? "");
  // The controls follow the stored settings whenever they change.
  useEffect(() => {
    setKind(stored.kind);
    setApp(stored.customApp ?? "");
  }, [stored.kind, stored.customApp]);

  const saveEditor = (editor: Settings["editor"]) => void save((fresh) => ({ ...fresh, editor }));
  const choose = (value: string) => {
    setKind(value);
    if (value !== "custom") saveEditor({ kind: value, customApp: null });
  };
  return (
    <Card
      title="Editor"
      description="Which app opens a capability’s original file from the row actions menu. Choose “System default” to use the OS file-type association."
    >
      <div className="config-row">
        <Select
          label="Editor"
          value={EDITOR_OPTIONS.some((o) => o.value === kind) ? kind : "default"}
          options={EDITOR_OPTIONS}
          disabled={saving}
          onChange={choose}
        />
        {kind === "custom" && (
          <>
            <input
              className="ui-field ui-input config-grow"
              aria-label="Custom editor"
              placeholder="App name or path (e.g. Zed)"
              value={app}
              disabled={saving}
              onChange={(e) => setApp(e.target.value)}
            />
            <Button
              disabled={saving}
              onClick={() => saveEditor({ kind: "custom", customApp: app.trim() === "" ? null : app.trim() })}
            >
              Save
            </Button>
          </>
        )}
      </div>
    </Card>
  );
}

const DEFAULT_SHORTCUTS = {
  paletteShortcut: "Cmd+Alt+A",
  allResources: "Cmd+Alt+Ctrl+A",
  skills: "Cmd+Alt+Ctrl+S",
  commands: "Cmd+Alt+Ctrl+C",
};
type ShortcutFields = typeof DEFAULT_SHORTCUTS;
const SHORTCUT_LABELS: Record<keyof ShortcutFields, string> = {
  paletteShortcut: "Open or close palette",
  allResources: "Search all resources",
  skills: "Search skills",
  commands: "Search commands",
};

function shortcutsOf(settings: Settings): ShortcutFields {
  return { paletteShortcut: settings.paletteShortcut, ...settings.paletteQuickSearchShortcuts };
}

function PaletteCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  const stored = shortcutsOf(settings);
  const [fields, setFields] = useState(stored);
  const storedKey = JSON.stringify(stored);
  useEffect(() => setFields(JSON.parse(storedKey) as ShortcutFields), [storedKey]);

  const keys = Object.keys(DEFAULT_SHORTCUTS) as (keyof ShortcutFields)[];
  const anyBlank = keys.some((k) => fields[k].trim() === "");
  const allDefault = keys.every((k) => fields[k] === DEFAULT_SHORTCUTS[k]);
  // The native side validates the four and registers them as one set.
  const saveSet = (set: ShortcutFields) =>
    void save((fresh) => ({
      ...fresh,
      paletteShortcut: set.paletteShortcut.trim(),
      paletteQuickSearchShortcuts: {
        allResources: set.allResources.trim(),
        skills: set.skills.trim(),
        commands: set.commands.trim(),
      },
    }));

  return (
    <Card
      title="Command palette"
      description={
        <>
          Use <code>+</code> between modifiers and a key. Shortcuts must be valid and unique; changes take effect
          together.
        </>
      }
    >
      <div className="config-grid">
        {keys.map((k) => (
          <TextField
            key={k}
            label={SHORTCUT_LABELS[k]}
            mono
            placeholder={DEFAULT_SHORTCUTS[k]}
            value={fields[k]}
            disabled={saving}
            onChange={(v) => setFields((f) => ({ ...f, [k]: v }))}
          />
        ))}
      </div>
      <div className="config-row">
        <Button variant="primary" disabled={saving || anyBlank} onClick={() => saveSet(fields)}>
          Save shortcuts
        </Button>
        <Button
          disabled={saving || allDefault}
          onClick={() => {
            setFields(DEFAULT_SHORTCUTS);
            saveSet(DEFAULT_SHORTCUTS);
          }}
        >
          Reset default set
        </Button>
      </div>
    </Card>
  );
}

function PasteCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  return (
    <Card
      title="Paste into focused app"
      actions={
        <Switch
          label="Paste command bodies directly into the focused app"
          checked={settings.pasteIntoFocused}
          disabled={saving}
          onChange={(on) => void save((fresh) => ({ ...fresh, pasteIntoFocused: on }))}
        />
      }
      description="macOS only. When on, choosing a command in the palette copies its body and also pastes it into the app you were in. Needs the Accessibility permission for Velmont Deck in System Settings → Privacy & Security → Accessibility."
    />
  );
}

/**
 * A card's row for the path of one file: the text (following the stored value whenever that
 * changes), a folder picker that puts `fileName` in the chosen folder and saves at once, Save, and
 * optionally Reset to default. An emptied field saves null, the default.
 */
function FilePathRow({
  label,
  placeholder,
  stored,
  pickTitle,
  fileName,
  saving,
  onSave,
  withReset = false,
}: {
  label: string;
  placeholder: string;
  stored: string | null;
  pickTitle: string;
  fileName: string;
  saving: boolean;
  onSave: (path: string | null) => void;
  withReset?: boolean;
}) {
  const [text, setText] = useState(stored ?? "");
  useEffect(() => setText(stored ?? ""), [stored]);
  const browse = async () => {
    const folder = await pickFolder(pickTitle).catch(() => null);
    if (!folder) return;
    const path = `${folder}/${fileName}`;
    setText(path);
    onSave(path);
  };
  const trimmed = text.trim();
  return (
    <div className="config-row">
      <input
        className="ui-field ui-input mono config-grow"
        aria-label={label}
        placeholder={placeholder}
        value={text}
        disabled={saving}
        onChange={(e) => setText(e.target.value)}
      />
      <Button disabled={saving} onClick={() => void browse()}>
        <FolderOpen size={14} aria-hidden />
        Browse folder…
      </Button>
      <Button disabled={saving} onClick={() => onSave(trimmed === "" ? null : trimmed)}>
        Save
      </Button>
      {withReset && (
        <Button
          disabled={saving || stored === null}
          onClick={() => {
            setText("");
            onSave(null);
          }}
        >
          Reset to default
        </Button>
      )}
    </div>
  );
}

function SuiteFileCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  return (
    <Card
      title="Suite file"
      description={
        <>
          Where named suites are stored. Default: <code>~/.velmont-suites.json</code>
        </>
      }
    >
      <FilePathRow
        label="Suite file"
        placeholder="~/.velmont-suites.json (default)"
        stored={settings.suitesPath}
        pickTitle="Choose a folder for the suites file"
        fileName=".velmont-suites.json"
        saving={saving}
        onSave={(suitesPath) => void save((fresh) => ({ ...fresh, suitesPath }))}
        withReset
      />
    </Card>
  );
}

function SkillsDirectoryCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  const { busy: checking, run } = useBusy(manager);
  const [cli, setCli] = useState<SkillCliStatus | null>(null);
  // The whole section is replaced by the changed copy.
  const saveSkills = (skills: Partial<Settings["skills"]>) =>
    void save((fresh) => ({ ...fresh, skills: { ...fresh.skills, ...skills } }));
  const check = () =>
    run(async () => setCli(await invoke<SkillCliStatus>("cmd_skill_cli_check", { input: { provider: "quillery" } })));

  return (
    <Card
      title="Quillery source"
      actions={
        <Switch
          label="Enable quillery source"
          checked={settings.skills.enabled}
          disabled={saving}
          onChange={(enabled) => saveSkills({ enabled })}
        />
      }
      description={
        <>
          Search public skills on{" "}
          <a
            href={QUILLERY_HOME}
            onClick={(e) => {
              e.preventDefault();
              void openUrl(QUILLERY_HOME, manager.notices);
            }}
          >
            quillery
          </a>
          , star favorites, and install them into a workspace from the Workspace scope. Search uses the public quillery
          index — no key needed. Node (npx) is required for installs.
        </>
      }
    >
      {settings.skills.enabled && (
        <>
          <div className="config-sub">
            <div className="config-label">Starred-skills file</div>
            <div className="ui-card-text">
              Where favorites are stored. Default: <code>~/.velmont-deck/skills-favorites.json</code>
            </div>
            <FilePathRow
              label="Starred-skills file"
              placeholder="~/.velmont-deck/skills-favorites.json (default)"
              stored={settings.skills.favoritesPath}
              pickTitle="Choose a folder for the starred-skills file"
              fileName="skills-favorites.json"
              saving={saving}
              onSave={(favoritesPath) => saveSkills({ favoritesPath })}
            />
          </div>
          <div className="config-row">
            <Button disabled={checking} onClick={() => void check()}>
              {checking ? "Checking…" : "Check CLI"}
            </Button>
            {cli && (
              <span>
                CLI:{" "}
                <span className={cli.available ? "text-success" : "text-destructive"}>
                  {cli.available ? "ready" : "missing"}
                </span>
                {cli.message && ` — ${cli.message}`}
              </span>
            )}
          </div>
        </>
      )}
    </Card>
  );
}

function WatcherCard({ manager }: CardProps) {
  const watching = useSelector(manager.store, (m) => m.watching);
  const { busy, run } = useBusy(manager);
  const { busy: switching, run: runSwitch } = useBusy(manager);
  const [done, setDone] = useState(false);
  const [left, setLeft] = useState<string | null>(null);
  const resync = () =>
    run(async () => {
      setDone(false);
      const report = await invoke<RoundReport>("cmd_rescan_resync");
      setLeft(roundLeftText(report.failures));
      setDone(true);
      await manager.refresh();
    });
  return (
    <Card
      title="Source watcher"
      actions={
        <Switch
          label={watching ? "Watching — pause the watcher" : "Paused — enable the watcher"}
          checked={watching}
          disabled={switching}
          onChange={(on) => void runSwitch(() => manager.toggleWatching(on))}
        />
      }
      description="When on, the watcher keeps every tool in sync automatically as your source roots change — leave it on. If projections ever look out of sync, force a full rescan and resync of all enabled tools and the active workspace."
    >
      <div className="config-row">
        <Button disabled={busy} onClick={() => void resync()}>
          {busy ? "Resyncing…" : "Rescan & resync everything"}
        </Button>
        {done &&
          (left ? (
            <span className="text-warning">Done — {left}</span>
          ) : (
            <span className="text-success">Done — projections reconciled.</span>
          ))}
      </div>
    </Card>
  );
}

function TelemetryCard({ manager, settings }: CardProps) {
  const { saving, save } = useSettingsSave(manager);
  const link = (url: string, text: string) => (
    <a
      href={url}
      onClick={(e) => {
        e.preventDefault();
        void openUrl(url, manager.notices);
      }}
    >
      {text}
    </a>
  );
  return (
    <Card
      title="Usage telemetry"
      actions={
        <Switch
          label="Enable anonymous usage telemetry"
          checked={settings.telemetry.enabled}
          disabled={saving}
          onChange={(enabled) => void save((fresh) => ({ ...fresh, telemetry: { enabled } }))}
        />
      }
      description={
        <>
          On by default. When enabled, the app sends anonymous lifecycle events (app start and exit), at most one
          daily-active ping when you actually use the app, plus your OS and app version, to{" "}
          {link(APTABASE_HOME, "Aptabase")} to help improve the tool. No file contents, paths, or personal data are ever
          sent. See the {link(APTABASE_PRIVACY, "privacy policy")}.
        </>
      }
    />
  );
}
