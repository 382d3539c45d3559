import { describe, expect, it } from "vitest";
import { firstPaint, recordCall, startupMark } from "./startupTiming";

describe("startup timing", () => {
  it("keeps at most a start's entries, however many calls a window makes, and none after the first paint", () => {
    performance.clearMarks();
    performance.clearMeasures();
    for (let i = 0; i < 150; i++) recordCall("cmd_scan", 0, 1, 2, 3);
    startupMark("late");
    firstPaint();
    expect(performance.getEntriesByType("measure")).toHaveLength(100);
    expect(performance.getEntriesByName("late")).toHaveLength(0);
    expect(performance.getEntriesByName("matrix-painted")).toHaveLength(0);
  });
});
