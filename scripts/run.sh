#!/usr/bin/env bash
# Installs what is missing, builds, and starts Velmont Deck.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
ensure_packages
configure_and_build
exec "$BUILD_DIR/bin/velmont-deck" "$@"
