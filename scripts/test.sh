#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; fails when any fails.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Web UI: unit tests, type check and the build in ui/dist that the desktop embeds.
# npm's own record of the last install, node_modules/.package-lock.json, tells whether
# the installed packages still match the committed lock.
test_and_build_ui() {
  (
    cd "$ROOT/ui"
    if [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; then
      npm ci --no-audit --no-fund
    fi
    npx vitest run
    npx tsc --noEmit
    npx vite build --logLevel warn
  )
}

ensure_packages
ensure_node
test_and_build_ui
configure_and_build
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
