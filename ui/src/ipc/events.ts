// Names of the events that travel between the native side and the windows.
// Every event reaches every window; each window listens only to those it uses.
export const EVENTS = {
  colorSchemeChanged: "color-scheme-changed",
  appReopened: "app-reopened",
  menuCheckUpdates: "menu-check-updates",
  menuOpenConfig: "menu-open-config",
  deckNavigate: "deck-navigate",
  deckLocate: "deck-locate",
  deckWatcherChanged: "deck-watcher-changed",
  sourcesChanged: "sources-changed",
  workspaceChanged: "workspace-changed",
  applyProgress: "apply-progress",
  usageTracingHealthFailed: "usage-tracing-health-failed",
  // A start's look has attributed what waited and settled the stored events: their counts changed.
  usageEventsReconciled: "usage-events-reconciled",
  suiteStoreChanged: "suite-store-changed",
  skillsFavoritesChanged: "skills-favorites-changed",
  installContextChanged: "install-context-changed",
} as const;
