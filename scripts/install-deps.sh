#!/usr/bin/env bash
# Installs, with apt-get (and npm for the test tools), whatever this project
# needs and the machine lacks. Idempotent: when everything is there it changes
# nothing and needs no network.
#   scripts/install-deps.sh          what building and running need (make build, make run)
#   scripts/install-deps.sh --test   also the test framework, the test peers and tools
#   scripts/install-deps.sh --bench  the test set plus the benchmark peers and tools
#   scripts/install-deps.sh --fuzz   also clang and its libFuzzer runtime
set -euo pipefail

packages=(
  g++ cmake make pkg-config ccache
  libboost1.81-dev libboost-json1.81-dev
  libpng-dev zlib1g-dev libjpeg62-turbo-dev libdeflate-dev
  libcurl4-openssl-dev libssl-dev ca-certificates libpugixml-dev libhiredis-dev
)
test_packages=(
  libgtest-dev
  redis-server python3 python3-botocore python3-prometheus-client nodejs iproute2 util-linux curl
)
# Ceph's RADOS Gateway and the daemons of a one-machine cluster under it: the
# real S3 engine the store's tests run against (tests/support/rados_gateway.*).
radosgw_packages=(ceph-mon ceph-mgr ceph-osd radosgw ceph-common)
bench_packages=(nginx-light wrk imagemagick libvips-tools libjpeg-turbo-progs curl procps linux-perf)
fuzz_packages=(clang libclang-rt-dev)

with_tests=false
case "${1:-}" in
  --test) with_tests=true ;;
  --bench) with_tests=true; packages+=("${bench_packages[@]}") ;;
  --fuzz) packages+=("${fuzz_packages[@]}") ;;
  "") ;;
  *) echo "usage: $0 [--test|--bench|--fuzz]" >&2; exit 2 ;;
esac
if $with_tests; then
  packages+=("${test_packages[@]}" "${radosgw_packages[@]}")
fi

missing=()
for pkg in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

# Debian's npm, unless a Node.js build that brings its own npm is installed.
if $with_tests && ! command -v npm >/dev/null 2>&1; then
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

if $with_tests; then
  here="$(cd "$(dirname "$0")/.." && pwd)"
  # The S3-compatible test peer, pinned by tests/package-lock.json.
  if [[ ! -x "$here/tests/node_modules/.bin/s3rver" ]]; then
    echo "install-deps: installing the S3 test peer (npm ci in tests/)"
    (cd "$here/tests" && npm ci --no-audit --no-fund --loglevel=error)
  fi
  # The OpenAPI validator, pinned by tools/openapi/package-lock.json.
  if [[ ! -d "$here/tools/openapi/node_modules/@seriousme/openapi-schema-validator" ]]; then
    echo "install-deps: installing the OpenAPI validator (npm ci in tools/openapi/)"
    (cd "$here/tools/openapi" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
