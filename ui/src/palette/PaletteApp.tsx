import { Check, ChevronLeft, Circle, Lock, Search } from "lucide-react";
import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from "react";
import { hideWindow, invoke, onFocusChanged, setWindowSize } from "../ipc/bridge";
import { SuiteApplyQuestion } from "../shared/SuiteApplyQuestion";
import { useStore } from "../shared/store";
import type { PaletteLaunchMode } from "../types/model";
import { modeForKey } from "./paletteModes";
import { backLabel, placeholder, type EntryState, type PaletteEntry } from "./paletteResults";
import { createPaletteState, type PaletteSnapshot, type PaletteState } from "./paletteState";
import "./palette.css";

const WINDOW_WIDTH = 680;
// The panel sits this far inside the transparent window on every side.
const PANEL_INSET = 12;
const QUESTION_MARGIN = 48;

const STATE_NAMES: Record<EntryState, string> = { locked: "Locked by a suite", on: "Enabled", off: "Disabled" };

function StateSymbol({ state }: { state: EntryState }) {
  const Icon = state === "locked" ? Lock : state === "on" ? Check : Circle;
  return (
    <span className={`palette-state palette-state-${state}`} role="img" aria-label={STATE_NAMES[state]}>
      <Icon size={14} aria-hidden />
    </span>
  );
}

function emptyText(s: PaletteSnapshot): string {
  if (s.status === "error") return "Failed to load resources.";
  if (s.view.kind === "root") return "No matching commands.";
  return s.query.trim() !== "" ? "No matches." : "Type to search.";
}

/** Sizes the window around the panel, and around the suite question while it is open. */
function useWindowSize(panel: HTMLElement | null, question: HTMLElement | null) {
  useEffect(() => {
    if (!panel) return;
    const resize = () => {
      const questionHeight = question ? question.getBoundingClientRect().height + QUESTION_MARGIN : 0;
      const height = Math.ceil(Math.max(panel.getBoundingClientRect().height, questionHeight)) + 2 * PANEL_INSET;
      void setWindowSize(WINDOW_WIDTH, height).catch(() => {});
    };
    resize();
    // The question lays itself out in the frame after it opens.
    const frame = question ? requestAnimationFrame(resize) : 0;
    if (typeof ResizeObserver === "undefined") return () => cancelAnimationFrame(frame);
    const observer = new ResizeObserver(resize);
    observer.observe(panel);
    if (question) observer.observe(question);
    return () => {
      cancelAnimationFrame(frame);
      observer.disconnect();
    };
  }, [panel, question]);
}

function EntryRow({
  entry,
  index,
  selected,
  state,
}: {
  entry: PaletteEntry;
  index: number;
  selected: boolean;
  state: PaletteState;
}) {
  const ref = useRef<HTMLLIElement>(null);
  useEffect(() => {
    if (selected) ref.current?.scrollIntoView?.({ block: "nearest" });
  }, [selected]);
  return (
    <li
      ref={ref}
      id={`palette-entry-${index}`}
      role="option"
      aria-selected={selected}
      data-entry-id={entry.id}
      className={selected ? "palette-entry palette-entry-selected" : "palette-entry"}
      onMouseMove={() => !selected && state.setSelected(index)}
      onClick={(e) => {
        state.setSelected(index);
        void (e.altKey ? state.runSelectedAlt() : state.runSelected());
      }}
    >
      {entry.state && <StateSymbol state={entry.state} />}
      <span className="palette-entry-text">
        <span className="palette-entry-title">{entry.title}</span>
        {entry.subtitle && <span className="palette-entry-subtitle">{entry.subtitle}</span>}
      </span>
      {entry.shortcut && <kbd className="palette-chip">{entry.shortcut}</kbd>}
      <span className="palette-badge">{entry.group}</span>
    </li>
  );
}

/** The command palette: a search field over a keyboard-driven list, in a transparent floating panel. */
export function PaletteApp({ state: given }: { state?: PaletteState }) {
  const [state] = useState(() => given ?? createPaletteState());
  const s = useStore(state.store);
  const { pending } = useStore(state.suiteApply.store);
  const field = useRef<HTMLInputElement>(null);
  const [panel, setPanel] = useState<HTMLElement | null>(null);
  const [question, setQuestion] = useState<HTMLElement | null>(null);
  useWindowSize(panel, pending ? question : null);

  const focusField = useCallback((select: boolean) => {
    field.current?.focus();
    if (select) field.current?.select();
  }, []);

  useEffect(() => {
    // The app starts with the palette hidden: it loads when first shown (a show gives it the
    // focus), not while the main window loads the same library.
    let loaded = false;
    const loadShown = () => {
      if (loaded || document.visibilityState !== "visible") return;
      loaded = true;
      void state.load("deck");
    };
    loadShown();
    document.addEventListener("visibilitychange", loadShown);
    focusField(false);
    const unlisten = onFocusChanged((focused) => {
      if (!focused) return;
      loaded = true;
      void (async () => {
        const mode = await invoke<PaletteLaunchMode>("cmd_take_palette_launch_mode").catch(() => "deck");
        state.reset();
        await state.load(mode);
        focusField(true);
      })();
    });
    return () => {
      document.removeEventListener("visibilitychange", loadShown);
      unlisten();
    };
  }, [state, focusField]);

  const back = backLabel(s.view);

  const onKeyDown = (e: KeyboardEvent) => {
    const digit = /^[1-7]$/.test(e.key) ? Number(e.key) : /^Digit[1-7]$/.test(e.code) ? Number(e.code.slice(5)) : 0;
    if (e.ctrlKey && !e.metaKey && !e.altKey && !e.shiftKey && digit) {
      const mode = modeForKey(digit);
      if (mode) {
        e.preventDefault();
        state.enterMode(mode);
      }
      return;
    }
    switch (e.key) {
      case "ArrowDown":
      case "ArrowUp":
        e.preventDefault();
        state.move(e.key === "ArrowDown" ? 1 : -1);
        return;
      case "Enter":
        e.preventDefault();
        void (e.altKey ? state.runSelectedAlt() : state.runSelected());
        return;
      case "Backspace":
        if (e.target === field.current && s.query === "" && back !== null) {
          e.preventDefault();
          state.back();
        }
        return;
      case "Escape":
        // The suite question closes itself on Escape; the palette stays.
        if (pending) return;
        e.preventDefault();
        void hideWindow().catch(() => {});
        return;
    }
  };

  const nameOf = (id: string) => s.items.find((i) => i.id === id)?.name ?? id;

  return (
    <div className="palette-frame">
      <div className="palette-panel" ref={setPanel} onKeyDown={onKeyDown}>
        <div className="palette-head">
          {back !== null ? (
            <button type="button" className="palette-back" onClick={() => state.back()}>
              <ChevronLeft size={14} aria-hidden />
              {back}
            </button>
          ) : (
            <Search className="palette-search-icon" size={16} aria-hidden />
          )}
          <input
            ref={field}
            className="palette-field"
            value={s.query}
            placeholder={placeholder(s.view)}
            spellCheck={false}
            autoComplete="off"
            aria-label={placeholder(s.view)}
            aria-controls="palette-list"
            aria-activedescendant={s.results.length > 0 ? `palette-entry-${s.selectedIndex}` : undefined}
            onChange={(e) => state.setQuery(e.target.value)}
          />
        </div>
        {s.results.length === 0 ? (
          <div className="palette-empty">{emptyText(s)}</div>
        ) : (
          <ul id="palette-list" className="palette-list" role="listbox">
            {s.results.map((entry, i) => (
              <SectionAndEntry
                key={entry.id}
                entry={entry}
                above={s.results[i - 1]}
                index={i}
                selected={i === s.selectedIndex}
                state={state}
              />
            ))}
          </ul>
        )}
      </div>
      <SuiteApplyQuestion state={state.suiteApply} nameOf={nameOf} contentRef={setQuestion} />
    </div>
  );
}

/** An entry, after a section line when its section differs from the entry above. */
function SectionAndEntry({
  entry,
  above,
  index,
  selected,
  state,
}: {
  entry: PaletteEntry;
  above: PaletteEntry | undefined;
  index: number;
  selected: boolean;
  state: PaletteState;
}) {
  const header = entry.section !== undefined && entry.section !== above?.section;
  return (
    <>
      {header && (
        <li className="palette-section" role="presentation">
          {entry.section}
        </li>
      )}
      <EntryRow entry={entry} index={index} selected={selected} state={state} />
    </>
  );
}
