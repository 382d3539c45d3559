#!/usr/bin/env bash
# Installs the build into a fresh prefix, as `cmake --install build --prefix
# <dir>` does for a user, and fails unless the installed program is whole:
# the desktop entry and the AppStream metainfo validate, the metainfo's
# newest release is the program's version, every icon size is there, the
# installed vdeck answers, and the installed executable finds its desktop
# object (without a display it gets as far as asking for one).
#
# Usage: check-install.sh <build dir> <icon size>...
set -uo pipefail
BUILD="$1"
shift
SIZES=("$@")

scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
prefix="$scratch/prefix"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$BUILD" --prefix "$prefix" >"$scratch/install.log" 2>&1 || {
  cat "$scratch/install.log" >&2
  fail "cmake --install"
  exit 1
}

entry="$prefix/share/applications/velmont-deck.desktop"
metainfo="$prefix/share/metainfo/com.corbel.velmont-deck.metainfo.xml"
desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate $metainfo"
grep -qx 'Categories=Development;' "$entry" || fail "the entry is not in Development"
grep -qx 'Icon=velmont-deck' "$entry" || fail "the entry does not name the installed icon"
grep -q '<launchable type="desktop-id">velmont-deck.desktop</launchable>' "$metainfo" ||
  fail "the metainfo does not launch velmont-deck.desktop"

# A PNG's width and height are the big-endian words at bytes 16 and 20.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{ print $1*16777216+$2*65536+$3*256+$4 "x" $5*16777216+$6*65536+$7*256+$8 }'; }
for size in "${SIZES[@]}"; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/velmont-deck.png"
  if [[ ! -f "$icon" ]]; then
    fail "no $icon"
  elif [[ "$(png_size "$icon")" != "${size}x${size}" ]]; then
    fail "$icon is $(png_size "$icon")"
  fi
done
[[ -f "$prefix/share/icons/hicolor/scalable/apps/velmont-deck.svg" ]] || fail "no scalable icon"

[[ "$(readlink "$prefix/bin/vdeck")" == velmont-deck ]] || fail "bin/vdeck is not a link to velmont-deck"
version="$("$prefix/bin/vdeck" version)" || fail "the installed vdeck version exited $?"
app_version="$(sed -n 's/.*"appVersion":"\([^"]*\)".*/\1/p' <<<"$version")"
[[ -n "$app_version" ]] || fail "the installed vdeck version printed: $version"
newest="$(sed -n 's/.*<release version="\([^"]*\)".*/\1/p' "$metainfo" | head -n1)"
[[ "$newest" == "$app_version" ]] || fail "the metainfo's newest release is $newest, the program's version $app_version"

# Away from the build folder, only the installed lib folder holds the object.
err="$(env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/velmont-deck" 2>&1 >/dev/null)"
grep -q "cannot open a display" <<<"$err" || fail "the installed desktop program did not start: $err"

((failures == 0)) && echo "the installed program is whole"
exit $((failures > 0))
