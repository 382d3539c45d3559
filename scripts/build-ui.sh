#!/usr/bin/env bash
# Builds the web UI into the folder given as the only argument (the desktop
# build embeds it from there). Installs the UI's packages first when they are
# missing or older than the committed lock.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
out="${1:?usage: build-ui.sh OUTPUT_DIR}"
ensure_node
cd "$ROOT/ui"
npm_install_if_stale
npx vite build --outDir "$out" --emptyOutDir --logLevel warn
