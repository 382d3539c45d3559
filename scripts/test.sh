#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; fails when any fails.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Web UI: unit tests and type check (the build that the desktop embeds is
# made by CMake, scripts/build-ui.sh, when the UI's sources change).
test_ui() {
  (
    cd "$ROOT/ui"
    npm_install_if_stale
    npx vitest run
    npx tsc --noEmit
  )
}

# The real application under a virtual display, driven by WebKitWebDriver.
test_e2e() {
  (
    cd "$ROOT/e2e"
    npm_install_if_stale
    # A hang must end here, not use up the whole run's time.
    VDECK_BIN="$BUILD_DIR/bin/velmont-deck" timeout -k 20 600 xvfb-run -a -s "-screen 0 1600x1000x24" \
      node --test --test-concurrency=1 --test-timeout=180000 deck.test.mjs
  )
}

ensure_packages
ensure_node
test_ui
configure_and_build
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@")
test_e2e
