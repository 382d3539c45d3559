#!/usr/bin/env bash
# Installs what is missing, builds, and starts Velmont Deck.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_packages
# The application alone (with its desktop object, the vdeck link and the
# icons, so that `cmake --install` finds all it puts in place); the test
# command builds the tests and benchmarks.
configure_and_build --target velmont-deck velmont-deck-icons
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "No display to open the window on. Run it under a virtual display instead:" >&2
  echo "  xvfb-run -a -s '-screen 0 1600x1000x24' $BUILD_DIR/bin/velmont-deck" >&2
  exit 1
fi
exec "$BUILD_DIR/bin/velmont-deck" "$@"
