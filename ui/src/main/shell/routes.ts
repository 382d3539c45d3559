// The main window's routes and the address fragments that select them.

export type Route = "manager" | "suites" | "skills" | "statistics" | "config";
/** The routes that have a view of their own; "suites" is the Manager in suite scope. */
export type ViewRoute = Exclude<Route, "suites">;

export const TABS: readonly { route: ViewRoute; label: string }[] = [
  { route: "manager", label: "Manager" },
  { route: "skills", label: "Resources" },
  { route: "statistics", label: "Statistics" },
  { route: "config", label: "Config" },
];

const VIEW_ROUTES: readonly string[] = TABS.map((t) => t.route);

export interface FragmentRoute {
  route: ViewRoute;
  /** "#/suites": the Manager, switched to suite scope. */
  suites: boolean;
}

export function readFragment(hash: string): FragmentRoute {
  const name = hash.startsWith("#/") ? hash.slice(2) : hash.startsWith("#") ? hash.slice(1) : hash;
  if (name === "suites") return { route: "manager", suites: true };
  return { route: VIEW_ROUTES.includes(name) ? (name as ViewRoute) : "manager", suites: false };
}

export function fragmentOf(route: Route): string {
  return route === "manager" ? "" : `#/${route}`;
}
