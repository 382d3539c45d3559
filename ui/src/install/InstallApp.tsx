// The install window's frame.
export function InstallApp() {
  return <div className="install-frame" />;
}
