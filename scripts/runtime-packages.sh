#!/usr/bin/env bash
# Prints, one a line, the Debian packages that hold the shared libraries a
# binary names (its NEEDED entries; apt brings what those need in turn), so a
# slim runtime image installs what the build linked against whatever their
# names on this release (libssl3 or libssl3t64, libhiredis0.14 or
# libhiredis1.1.0, ...). Run it where the binary was built.
#   scripts/runtime-packages.sh build/qel
set -euo pipefail
[[ $# -eq 1 && -x "$1" ]] || { echo "usage: $0 BINARY" >&2; exit 2; }

owner() {  # the package that installed file $1, known to dpkg under /lib or /usr/lib
  local path=$1 alt p out
  case "$path" in
    /usr/lib/*) alt=${path#/usr} ;;
    /lib/*) alt=/usr$path ;;
    *) alt=$path ;;
  esac
  for p in "$path" "$alt" "$(readlink -f "$path")"; do
    if out=$(dpkg-query -S "$p" 2>/dev/null); then
      echo "${out%%:*}"
      return 0
    fi
  done
  echo "runtime-packages: no package holds $path" >&2
  return 1
}

needed=$(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')
resolved=$(ldd "$1")
for soname in $needed; do
  path=$(awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }' <<<"$resolved")
  [[ "$path" == /* ]] || { echo "runtime-packages: $soname is not found" >&2; exit 1; }
  owner "$path" || exit 1
done | sort -u
