#!/usr/bin/env bash
# Makes sure the Debian packages the native build links against are present.
# Installs the missing ones with apt-get when running as root; otherwise names them and stops.
set -euo pipefail

required=(libdivsufsort-dev liblzma-dev libxxhash-dev)
# Build tools a minimal machine may lack; the unit tests also need GoogleTest.
tools=(cmake g++ make pkg-config libgtest-dev)

missing=()
for pkg in "${required[@]}" "${tools[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "vorlix: cannot check system packages (no dpkg). Install: ${required[*]} (Debian names)." >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "vorlix: installing missing packages: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y --no-install-recommends "${missing[@]}" >&2 || {
    apt-get update >&2 && apt-get install -y --no-install-recommends "${missing[@]}" >&2
  }
  exit 0
fi

echo "vorlix: missing system packages: ${missing[*]}" >&2
echo "vorlix: install them with: sudo apt-get install ${missing[*]}" >&2
exit 1
