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

# The starter layout's lock script, run as a user runs it.
test_starter_script() {
  node --test "$ROOT/velmont-core/tests/library/skills_manage.test.mjs"
}

# The real application under a virtual display, driven by WebKitWebDriver.
test_e2e() {
  (
    cd "$ROOT/e2e"
    npm_install_if_stale
    local group_file rc=0
    group_file="$(mktemp)"
    # A hang must end here, not use up the whole run's time.
    # Every *.test.mjs file, one after another, each with its own application.
    VDECK_BIN="$BUILD_DIR/bin/velmont-deck" VDECK_E2E_GROUP_FILE="$group_file" \
      VDECK_SCREENSHOTS="$BUILD_DIR/e2e-screenshots" \
      timeout -k 20 900 xvfb-run -a -s "-screen 0 1600x1000x24" \
      node --test --test-concurrency=1 --test-timeout=180000 ./*.test.mjs || rc=$?
    # The driver, the application and its web processes share one process
    # group per test file; whatever of them a cut-short test left running ends here.
    local pgid
    while read -r pgid || [[ -n "$pgid" ]]; do
      [[ -n "$pgid" ]] && kill -KILL -- "-$pgid" 2>/dev/null || true
    done < "$group_file"
    rm -f "$group_file"
    return "$rc"
  )
}

ensure_packages
ensure_node
test_ui
test_starter_script
configure_and_build
(cd "$BUILD_DIR" && ctest --output-on-failure -j "$(nproc)" "$@")
test_e2e
