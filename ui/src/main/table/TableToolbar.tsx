import * as ToggleGroup from "@radix-ui/react-toggle-group";
import { memo } from "react";
import { FolderTree, List, ListChevronsDownUp, ListChevronsUpDown, RefreshCw, Search } from "lucide-react";
import { Checkbox } from "../../shared/ui/Checkbox";
import { IconButton } from "../../shared/ui/Button";
import { Select } from "../../shared/ui/Select";
import { Tooltip } from "../../shared/ui/Tooltip";
import { KIND_LABELS } from "../../shared/vocabulary";
import { CAPABILITY_KINDS } from "../../types/model";
import type { SourceOption } from "./tableModel";
import type { TableView, UsageSort, ViewFilterSnapshot, ViewFilterState } from "./viewFilterState";

const KIND_OPTIONS = [
  { value: "all", label: "All types" },
  ...CAPABILITY_KINDS.map((k) => ({ value: k, label: KIND_LABELS[k] })),
];
const SORT_OPTIONS = [
  { value: "lastUsed", label: "Latest use" },
  { value: "usageCount", label: "Usage count" },
];
// The select's value for "every source": Radix reserves the empty value.
const ALL_SOURCES = "\u0000all";

export interface TableToolbarProps {
  filter: ViewFilterState;
  snapshot: ViewFilterSnapshot;
  sources: readonly SourceOption[];
  enabledOnlyLabel: string | null;
  /** Every folder that can be closed, for "Collapse all folders". */
  folders: readonly string[];
  onRefresh?: () => void;
  refreshing: boolean;
}

// The table redraws on every scroll step; its toolbar only when its own inputs change.
export const TableToolbar = memo(function TableToolbar({
  filter,
  snapshot,
  sources,
  enabledOnlyLabel,
  folders,
  onRefresh,
  refreshing,
}: TableToolbarProps) {
  return (
    <div className="table-toolbar" role="toolbar" aria-label="Capability filters">
      <ToggleGroup.Root
        type="single"
        className="ui-segmented"
        value={snapshot.view}
        onValueChange={(v) => v && filter.setView(v as TableView)}
      >
        <Tooltip text="Flat — by kind">
          <ToggleGroup.Item value="flat" className="ui-segment" aria-label="Flat view — grouped by kind">
            <List size={14} aria-hidden />
          </ToggleGroup.Item>
        </Tooltip>
        <Tooltip text="Tree — by folder">
          <ToggleGroup.Item value="tree" className="ui-segment" aria-label="Tree view — grouped by folder">
            <FolderTree size={14} aria-hidden />
          </ToggleGroup.Item>
        </Tooltip>
      </ToggleGroup.Root>
      <label className="ui-field table-search">
        <Search size={14} aria-hidden />
        <input
          type="search"
          placeholder="Search by name, path, or source…"
          aria-label="Search by name, path, or source…"
          value={snapshot.query}
          onChange={(e) => filter.setQuery(e.target.value)}
        />
      </label>
      <Select
        label="Filter by type"
        value={snapshot.kind}
        options={KIND_OPTIONS}
        onChange={(v) => filter.setKind(v as ViewFilterSnapshot["kind"])}
      />
      <Select
        label="Sort by usage"
        value={snapshot.usageSort}
        options={SORT_OPTIONS}
        onChange={(v) => filter.setUsageSort(v as UsageSort)}
      />
      {sources.length > 1 && (
        <Select
          label="Filter by source"
          value={snapshot.source || ALL_SOURCES}
          options={[{ value: ALL_SOURCES, label: "All sources" }, ...sources.map((s) => ({ value: s.id, label: s.label }))]}
          onChange={(v) => filter.setSource(v === ALL_SOURCES ? "" : v)}
        />
      )}
      {enabledOnlyLabel !== null && (
        <Checkbox label={enabledOnlyLabel} checked={snapshot.enabledOnly} onChange={filter.setEnabledOnly} />
      )}
      {snapshot.view === "tree" && (
        <>
          <IconButton
            label="Expand all folders"
            icon={<ListChevronsUpDown size={14} aria-hidden />}
            onClick={() => filter.setCollapsed(new Set())}
          />
          <IconButton
            label="Collapse all folders"
            icon={<ListChevronsDownUp size={14} aria-hidden />}
            onClick={() => filter.setCollapsed(new Set(folders))}
          />
        </>
      )}
      {onRefresh && (
        <IconButton
          label="Refresh resources and usage"
          className="table-refresh"
          icon={<RefreshCw size={14} aria-hidden className={refreshing ? "spin" : undefined} />}
          disabled={refreshing}
          onClick={onRefresh}
        />
      )}
    </div>
  );
});
