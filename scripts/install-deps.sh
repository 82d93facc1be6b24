#!/usr/bin/env bash
# Installs, with apt-get, whatever this project needs and the machine lacks.
# Idempotent: when everything is there it changes nothing and needs no network.
#   scripts/install-deps.sh          build and test dependencies
#   scripts/install-deps.sh --bench  also the benchmark peers and tools
#   scripts/install-deps.sh --fuzz   also clang and its libFuzzer runtime
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev
  libpng-dev zlib1g-dev libjpeg62-turbo-dev libdeflate-dev
  libcurl4-openssl-dev libssl-dev ca-certificates libpugixml-dev libhiredis-dev
  libgtest-dev
  redis-server python3 python3-botocore nodejs iproute2 util-linux curl
)
bench_packages=(nginx-light wrk imagemagick libvips-tools libjpeg-turbo-progs curl procps linux-perf)
fuzz_packages=(clang libclang-rt-dev)

if [[ "${1:-}" == "--bench" ]]; then
  packages+=("${bench_packages[@]}")
fi
if [[ "${1:-}" == "--fuzz" ]]; then
  packages+=("${fuzz_packages[@]}")
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Debian's npm, unless a Node.js build that brings its own npm is installed.
if ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  if [[ $(id -u) -eq 0 ]]; then
    run=()
  else
    echo "install-deps: not root, using sudo"
    run=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${run[@]}" apt-get update -qq
  "${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The S3-compatible test peer, pinned by tests/package-lock.json.
here="$(cd "$(dirname "$0")/.." && pwd)"
if [[ ! -x "$here/tests/node_modules/.bin/s3rver" ]]; then
  echo "install-deps: installing the S3 test peer (npm ci in tests/)"
  (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error)
fi
