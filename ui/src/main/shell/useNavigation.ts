import { useCallback, useEffect, useState } from "react";
import type { ManagerState } from "../manager/managerState";
import { fragmentOf, readFragment, type Route, type ViewRoute } from "./routes";

/** The route the address fragment selects, and a way to go to another. */
export function useNavigation(manager: Pick<ManagerState, "enterSuiteScope">) {
  const [route, setRoute] = useState<ViewRoute>(() => readFragment(window.location.hash).route);

  useEffect(() => {
    const read = () => {
      const at = readFragment(window.location.hash);
      setRoute(at.route);
      if (at.suites) void manager.enterSuiteScope();
    };
    read();
    window.addEventListener("hashchange", read);
    return () => window.removeEventListener("hashchange", read);
  }, [manager]);

  const navigate = useCallback(
    (to: Route) => {
      const fragment = fragmentOf(to);
      // The same fragment again would not be heard as a change.
      if (to === "suites" && window.location.hash === fragment) void manager.enterSuiteScope();
      else window.location.hash = fragment;
    },
    [manager],
  );

  return { route, navigate };
}
