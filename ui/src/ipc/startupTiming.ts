// The main window's start as User Timing entries, up to the first paint of the matrix: each
// bridge call with the page's own JSON work in it, and the Manager's steps. The Manager's
// benchmark reads them as its breakdown of the wait. After the first paint nothing more is
// recorded, nor after the entries a start makes at most (a window that draws no matrix, the
// palette, the install window), so a long session keeps no growing timeline.

const START_ENTRIES = 100;

let left = START_ENTRIES;

/** A bridge call: its text written, the reply's wait, the reply read. */
export function recordCall(name: string, start: number, sent: number, replied: number, end: number) {
  if (left <= 0) return;
  left--;
  performance.measure(`bridge ${name}`, { start, end, detail: { write: sent - start, wait: replied - sent, read: end - replied } });
}

export function startupMark(name: string) {
  if (left <= 0) return;
  left--;
  performance.mark(name);
}

/** The matrix is on screen: the last entry of the start. */
export function firstPaint() {
  if (left <= 0) return;
  performance.mark("matrix-painted");
  left = 0;
}
