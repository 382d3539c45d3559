// The main window's start as User Timing entries, up to the first paint of the matrix: each
// bridge call with the page's own JSON work in it, and the Manager's steps. The Manager's
// benchmark reads them as its breakdown of the wait; after the first paint nothing more is
// recorded, so a long session keeps no growing timeline.

let recording = true;

/** A bridge call: its text written, the reply's wait, the reply read. */
export function recordCall(name: string, start: number, sent: number, replied: number, end: number) {
  if (!recording) return;
  performance.measure(`bridge ${name}`, { start, end, detail: { write: sent - start, wait: replied - sent, read: end - replied } });
}

export function startupMark(name: string) {
  if (recording) performance.mark(name);
}

/** The matrix is on screen: the last entry of the start. */
export function firstPaint() {
  if (!recording) return;
  performance.mark("matrix-painted");
  recording = false;
}
