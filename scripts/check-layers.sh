#!/usr/bin/env bash
# Fails when a module includes a folder that its layer may not use. The
# allowed directions are listed here and in ARCHITECTURE.md; keep both alike.
#
# Core (velmont-core/src): each folder uses itself and the folders before it
# in CORE_ORDER; base, json and model may use one another.
# Shell (velmont-deck/src): platform/platform.hpp sees only the core;
# platform/gtk and platform/headless see platform.hpp, their own folder and
# the core; only desktop/ may include platform/gtk; nothing includes desktop/.
# http/ (the libcurl client) sees platform.hpp and the core, and only platform/gtk,
# deck_ipc/ and desktop/ include it: the rest of the shell is linked into the
# headless executable. The shell's own folders use themselves, platform.hpp,
# the core and the folders before them in SHELL_ORDER; deck_ipc/, desktop/
# and main.cpp, the one module at the root, come after all of them.
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
CORE_ORDER=(base json model settings library hooks projection api skills suites bundles usage cli)
FOUNDATION=(base json model)
SHELL_ORDER=(ipc runtime watcher usage_collector palette windows install app commands)

# The place of $1 in the order named $2 (CORE_ORDER by default); -1 when absent.
rank() {
  local -n order="${2:-CORE_ORDER}"
  local i
  for i in "${!order[@]}"; do [[ "${order[$i]}" == "$1" ]] && { echo "$i"; return; }; done
  echo -1
}
is_foundation() { [[ " ${FOUNDATION[*]} " == *" $1 "* ]]; }
is_core_include() { [[ -e "$ROOT/velmont-core/src/$1" ]]; }

failures=0
fail() { echo "$1: includes \"$2\": $3" >&2; failures=$((failures + 1)); }

# The quoted includes of one file, one per line.
includes_of() { sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$1"; }

check_core_file() {
  local file="$1" rel="${1#"$ROOT"/velmont-core/src/}"
  local own="${rel%%/*}" own_rank inc target target_rank
  own_rank="$(rank "$own")"
  if [[ "$rel" != */* || "$own_rank" -lt 0 ]]; then
    fail "$rel" "-" "a core module lives in one of the folders ${CORE_ORDER[*]}"
    return
  fi
  while read -r inc; do
    [[ -z "$inc" ]] && continue
    if [[ "$inc" != */* ]] || ! is_core_include "$inc"; then
      fail "$rel" "$inc" "the core includes only its own folders, by folder"
      continue
    fi
    target="${inc%%/*}"
    target_rank="$(rank "$target")"
    if [[ "$target_rank" -lt 0 ]]; then
      fail "$rel" "$inc" "not a core layer"
    elif is_foundation "$own" && is_foundation "$target"; then
      :
    elif [[ "$target_rank" -gt "$own_rank" ]]; then
      fail "$rel" "$inc" "$target/ comes after $own/"
    fi
  done < <(includes_of "$file")
}

# An include of a module in one of the SHELL_ORDER folders.
check_shell_order() {
  local rel="$1" inc="$2" own="${1%%/*}" target="${2%%/*}" own_rank target_rank
  own_rank="$(rank "$own" SHELL_ORDER)"
  if [[ "$own_rank" -lt 0 ]]; then
    fail "$rel" "-" "a shell module lives in one of the folders ${SHELL_ORDER[*]}"
    return
  fi
  [[ "$inc" == platform/platform.hpp ]] && return
  target_rank="$(rank "$target" SHELL_ORDER)"
  if [[ "$inc" != */* || "$target_rank" -lt 0 ]]; then
    fail "$rel" "$inc" "the shell's folders see only themselves, platform/platform.hpp and the core"
  elif [[ "$target_rank" -gt "$own_rank" ]]; then
    fail "$rel" "$inc" "$target/ comes after $own/"
  fi
}

check_shell_file() {
  local file="$1" rel="${1#"$ROOT"/velmont-deck/src/}" inc
  while read -r inc; do
    [[ -z "$inc" ]] && continue
    if is_core_include "$inc" && [[ ! -e "$ROOT/velmont-deck/src/$inc" ]]; then
      continue
    fi
    case "$rel" in
      platform/platform.hpp)
        fail "$rel" "$inc" "the platform interface sees only the core" ;;
      http/*)
        [[ "$inc" == http/* || "$inc" == platform/platform.hpp ]] ||
          fail "$rel" "$inc" "the HTTP client sees only itself, platform/platform.hpp and the core" ;;
      platform/gtk/*)
        [[ "$inc" == platform/platform.hpp || "$inc" == platform/gtk/* || "$inc" == http/* ]] ||
          fail "$rel" "$inc" "the GTK platform sees only platform/platform.hpp, its own folder, http/ and the core" ;;
      platform/headless/*)
        [[ "$inc" == platform/platform.hpp || "$inc" == platform/headless/* ]] ||
          fail "$rel" "$inc" "a platform sees only platform/platform.hpp, its own folder and the core" ;;
      desktop/*) ;;
      deck_ipc/*)
        [[ "$inc" == platform/gtk/* ]] && fail "$rel" "$inc" "only desktop/ includes the GTK platform" ;;
      main.cpp)
        [[ "$inc" == platform/gtk/* ]] && fail "$rel" "$inc" "only desktop/ includes the GTK platform"
        [[ "$inc" == http/* ]] && fail "$rel" "$inc" "the headless executable links no HTTP client" ;;
      */*)
        check_shell_order "$rel" "$inc" ;;
      *)
        fail "$rel" "-" "a shell module lives in one of the folders ${SHELL_ORDER[*]}" ;;
    esac
    [[ "$inc" == desktop/* ]] && fail "$rel" "$inc" "nothing includes the composition root"
  done < <(includes_of "$file")
}

while IFS= read -r -d '' f; do check_core_file "$f"; done \
  < <(find "$ROOT/velmont-core/src" -type f \( -name '*.hpp' -o -name '*.cpp' \) -print0)
while IFS= read -r -d '' f; do check_shell_file "$f"; done \
  < <(find "$ROOT/velmont-deck/src" -type f \( -name '*.hpp' -o -name '*.cpp' \) -print0)

if ((failures)); then
  echo "$failures include(s) against the layer order" >&2
  exit 1
fi
echo "layers: every include goes the allowed way"
