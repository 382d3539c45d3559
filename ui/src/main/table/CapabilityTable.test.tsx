import { act, render, screen, within } from "@testing-library/react";
import { Profiler } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import type { SelectProps } from "../../shared/ui/Select";
import { TooltipProvider } from "../../shared/ui/Tooltip";
import { item } from "../../test/fixtures";
import type { CapabilityItem, UsageStats } from "../../types/model";
import { CapabilityTable, type TableHooks } from "./CapabilityTable";
import { createViewFilterState, type ViewFilterState } from "./viewFilterState";

// Every draw of the toolbar draws its selects.
const selectDraws = vi.hoisted(() => ({ count: 0 }));
vi.mock("../../shared/ui/Select", async (actual) => {
  const { Select } = await actual<typeof import("../../shared/ui/Select")>();
  return {
    Select(props: SelectProps) {
      selectDraws.count++;
      return <Select {...props} />;
    },
  };
});

const hooks: TableHooks = {
  stateCells: (i) => <td data-testid={`cell-${i.id}`} />,
  aggregateCells: (items) => <td>{items.length} in group</td>,
};

const library = [
  item("skill", "ops/deploy"),
  item("skill", "ops/rollback"),
  item("skill", "web/lint"),
  item("rule", "terse.md"),
];

/** `onCommit` is told of each commit under the table. */
function renderTable(
  {
    onCommit = () => {},
    ...props
  }: Partial<Parameters<typeof CapabilityTable>[0]> & { filter?: ViewFilterState; onCommit?: () => void } = {},
  items: CapabilityItem[] = library,
) {
  const filter = props.filter ?? createViewFilterState();
  const onLocateDone = vi.fn();
  const view = render(
    <Profiler id="table" onRender={onCommit}>
      <TooltipProvider>
        <CapabilityTable
          items={items}
          columns={[{ id: "codex", label: "Codex" }]}
          enabledIds={new Set()}
          usageStats={new Map()}
          locateId=""
          onLocateDone={onLocateDone}
          hooks={hooks}
          filter={filter}
          {...props}
        />
      </TooltipProvider>
    </Profiler>,
  );
  return { ...view, filter, onLocateDone };
}

const rowNames = () =>
  screen.queryAllByRole("row").flatMap((r) => {
    const name = r.querySelector(".name, .folder-name");
    return name ? [name.textContent] : [];
  });

afterEach(() => {
  vi.useRealTimers();
});

describe("the capability table", () => {
  it("offers the source filter only for items from more than one source", () => {
    const { unmount } = renderTable();
    expect(screen.queryByLabelText("Filter by source")).toBeNull();
    unmount();
    renderTable({}, [...library, item("skill", "extra", { sourceId: "team", sourceLabel: "Team" })]);
    expect(screen.getByLabelText("Filter by source")).toBeTruthy();
  });

  it("opens closed folders while a search runs and closes them again once it is cleared", () => {
    const { filter } = renderTable();
    act(() => screen.getByLabelText("Collapse all folders").click());
    expect(rowNames()).toEqual(["ops", "web", "terse"]);
    act(() => filter.setQuery("lint"));
    expect(rowNames()).toEqual(["web", "lint"]);
    act(() => filter.setQuery(""));
    expect(rowNames()).toEqual(["ops", "web", "terse"]);
  });

  it("groups the flat view by kind with counts and paths", () => {
    const { filter } = renderTable();
    act(() => filter.setView("flat"));
    const groups = screen.getAllByRole("rowheader").filter((h) => h.getAttribute("scope") === "rowgroup");
    expect(groups.map((g) => g.textContent)).toEqual(["Skills 3", "Rules 1"]);
    expect(screen.getByText("ops/deploy")).toBeTruthy();
  });

  it("says when nothing matches the search", () => {
    const { filter } = renderTable();
    act(() => filter.setQuery("  nothing  "));
    expect(screen.getByText("No capabilities match “nothing”.")).toBeTruthy();
    expect(screen.queryByRole("table")).toBeNull();
  });

  it("shows a count only for used skills, commands and agents", () => {
    const usage = (id: string): UsageStats => ({
      capabilityId: id,
      executionCount: 3,
      successCount: 3,
      failureCount: 0,
      lastUsedAt: null,
      toolBuckets: [],
    });
    renderTable({ usageStats: new Map(["skill:web/lint", "rule:terse.md"].map((id) => [id, usage(id)])) });
    expect(screen.getByLabelText("lint usage count").textContent).toBe("3");
    expect(screen.queryByLabelText("terse usage count")).toBeNull();
  });
});

describe("a long table", () => {
  const many = Array.from({ length: 300 }, (_, i) => item("rule", `r${String(i).padStart(3, "0")}.md`));
  const drawn = () => [...document.querySelectorAll("tr[data-item-id]")].map((r) => r.getAttribute("aria-rowindex"));
  const scrollToRow = (container: HTMLElement, row: number) =>
    act(async () => {
      const scroller = container.querySelector<HTMLElement>(".table-scroll")!;
      scroller.scrollTop = row * 30;
      scroller.dispatchEvent(new Event("scroll"));
      await new Promise((r) => requestAnimationFrame(r));
    });

  it("draws the rows in view and stands in for the others, following the scroll", async () => {
    const { container } = renderTable({}, many);
    expect(drawn()[0]).toBe("2");
    expect(drawn().length).toBeLessThan(100);
    expect(container.querySelector("table")!.getAttribute("aria-rowcount")).toBe("301");
    await scrollToRow(container, 200);
    expect(drawn()).toContain("202");
    expect(drawn()).not.toContain("2");
  });

  it("draws its first rows in the commit that mounts it, and leaves the toolbar alone while it scrolls", async () => {
    // The rows drawn at each commit under the table, its controls' own among them.
    const commits: number[] = [];
    const { container } = renderTable({ onCommit: () => commits.push(drawn().length) }, many);
    // The scroller's measure may trim the overscan once.
    expect(commits[0]).toBeGreaterThan(0);
    expect(new Set(commits).size).toBeLessThanOrEqual(2);
    const toolbarDraws = selectDraws.count;
    await scrollToRow(container, 100);
    expect(drawn()).toContain("102");
    expect(selectDraws.count).toBe(toolbarDraws);
  });
});

describe("locating a capability", () => {
  it("opens the closed folder on its path and no other, marks it, then reports it done", () => {
    vi.useFakeTimers();
    const filter = createViewFilterState();
    filter.setCollapsed(new Set(["ops", "web"]));
    const { onLocateDone, rerender } = renderTable({ filter });
    const table = (locateId: string) => (
      <TooltipProvider>
        <CapabilityTable
          items={library}
          columns={[]}
          enabledIds={new Set()}
          usageStats={new Map()}
          locateId={locateId}
          onLocateDone={onLocateDone}
          hooks={hooks}
          filter={filter}
        />
      </TooltipProvider>
    );
    rerender(table("skill:ops/rollback"));
    expect([...filter.store.get().collapsed]).toEqual(["web"]);
    const row = screen.getByText("rollback").closest("tr")!;
    expect(row.classList.contains("located")).toBe(true);
    act(() => vi.advanceTimersByTime(2199));
    expect(onLocateDone).not.toHaveBeenCalled();
    act(() => vi.advanceTimersByTime(1));
    expect(onLocateDone).toHaveBeenCalledTimes(1);
    expect(within(row).queryByText("rollback")).toBeTruthy();
  });

  it("leaves an id the table does not hold alone, with no mark and no done", () => {
    vi.useFakeTimers();
    const { onLocateDone, container } = renderTable({ locateId: "skill:elsewhere" });
    act(() => vi.advanceTimersByTime(5000));
    expect(onLocateDone).not.toHaveBeenCalled();
    expect(container.querySelector(".located")).toBeNull();
  });
});
