# Shared by the set-up, build, run and test entry points.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${VDECK_BUILD_DIR:-$ROOT/build}"

# Installs the Debian packages that are missing; quick when all are present.
ensure_packages() {
  local missing=()
  while read -r pkg; do
    [[ -z "$pkg" || "$pkg" == \#* ]] && continue
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      # A newer npm than Debian's may already be on the machine.
      if [[ "$pkg" == npm || "$pkg" == nodejs ]] && command -v "${pkg/nodejs/node}" >/dev/null 2>&1; then
        continue
      fi
      missing+=("$pkg")
    fi
  done < "$ROOT/scripts/debian-packages.txt"
  if ((${#missing[@]})); then
    echo "installing: ${missing[*]}" >&2
    local sudo=""
    [[ $(id -u) -ne 0 ]] && sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

configure_and_build() {
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="${VDECK_BUILD_TYPE:-RelWithDebInfo}" >/dev/null
  cmake --build "$BUILD_DIR"
}
