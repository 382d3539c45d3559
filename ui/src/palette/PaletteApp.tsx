// The palette panel's frame; the panel around it is transparent.
export function PaletteApp() {
  return <div className="palette-frame" />;
}
