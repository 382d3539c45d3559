#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test; fails when any fails.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_packages
configure_and_build
cd "$BUILD_DIR"
ctest --output-on-failure -j "$(nproc)" "$@"
