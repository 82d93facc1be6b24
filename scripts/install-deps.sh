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
  libpng-dev zlib1g-dev libjpeg62-turbo-dev libdeflate-dev
  libcurl4-openssl-dev libssl-dev ca-certificates libpugixml-dev libhiredis-dev
)
# clang for the thread-safety analysis of make test-locks (and make fuzz).
test_packages=(
  libgtest-dev clang
  redis-server python3 python3-botocore python3-prometheus-client nodejs iproute2 util-linux curl
)
# Ceph's RADOS Gateway and the daemons of a one-machine cluster under it: the
# real S3 engine the store's tests run against (tests/support/rados_gateway.*).
radosgw_packages=(ceph-mon ceph-mgr ceph-osd radosgw ceph-common)
bench_packages=(nginx-light wrk imagemagick libvips-tools libjpeg-turbo-progs curl procps linux-perf python3-boto3)
fuzz_packages=(clang libclang-rt-dev)

# The sudo prefix for apt-get, and whether its package lists were refreshed here.
if [[ $(id -u) -eq 0 ]]; then run=(); else run=(sudo); fi
lists_fresh=false
refresh_lists() {
  $lists_fresh && return
  [[ ${#run[@]} -eq 0 ]] || echo "install-deps: not root, using sudo"
  DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get update -qq
  lists_fresh=true
}

installed() {
  [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true)" == "install ok installed" ]]
}
offered() {
  local policy
  policy=$(apt-cache policy "$1" 2>/dev/null || true)
  [[ "$policy" =~ Candidate:\ [^\(] ]]
}

# Boost comes versioned in the package names (libboost1.81-dev on Debian 12,
# 1.83 and 1.88 side by side on Debian 13), and Boost.JSON only from 1.75; we
# need 1.81 or later with JSON. A pair already installed wins, so a machine that
# is set up needs no network. Otherwise the release's own choice (the version
# its libboost-json-dev stands for) when that is new enough, else the newest
# pair the release offers.
boost_min=1.81
boost_version_of() { sed -n 's/^libboost-json\([0-9]*\.[0-9]*\)-dev$/\1/p'; }
newer() { [[ -z "$2" ]] || dpkg --compare-versions "$1" gt "$2"; }
new_enough() { dpkg --compare-versions "$1" ge "$boost_min"; }
pick_boost() {  # sets boost
  local v default
  boost=""
  for v in $(dpkg-query -W -f='${Package}\n' 'libboost-json*-dev' 2>/dev/null | boost_version_of); do
    if installed "libboost-json$v-dev" && installed "libboost$v-dev" && new_enough "$v" &&
      newer "$v" "$boost"; then
      boost=$v
    fi
  done
  [[ -z "$boost" ]] || return 0

  [[ -n "$(apt-cache pkgnames libboost-json 2>/dev/null)" ]] || refresh_lists
  default=$(apt-cache depends libboost-json-dev 2>/dev/null | sed -n 's/^ *Depends: //p' | boost_version_of || true)
  for v in $(apt-cache pkgnames libboost-json 2>/dev/null | boost_version_of); do
    if offered "libboost-json$v-dev" && offered "libboost$v-dev" && new_enough "$v" &&
      { [[ "$v" == "$default" ]] || { [[ -z "$boost" || "$boost" != "$default" ]] && newer "$v" "$boost"; }; }; then
      boost=$v
    fi
  done
  if [[ -z "$boost" ]]; then
    echo "install-deps: this release offers no Boost $boost_min or later with Boost.JSON" >&2
    exit 1
  fi
}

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
pick_boost
boost_packages=("libboost$boost-dev" "libboost-json$boost-dev")
packages+=("${boost_packages[@]}")

missing=()
for pkg in "${packages[@]}"; do
  installed "$pkg" || missing+=("$pkg")
done

# Debian's npm, unless a Node.js build that brings its own npm is installed.
if $with_tests && ! command -v npm >/dev/null 2>&1; then
  missing+=(npm)
fi

if [[ ${#missing[@]} -gt 0 ]]; then
  echo "install-deps: installing ${missing[*]}"
  refresh_lists
  export DEBIAN_FRONTEND=noninteractive
  "${run[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# clang compiles against the newest GCC it finds, whose C++ headers may not be
# installed (a newer GCC's runtime alone came with some other package).
if $with_tests || [[ "${1:-}" == "--fuzz" ]]; then
  gcc_dir=$(clang++ -v 2>&1 | sed -n 's/^Selected GCC installation: //p')
  gcc_version=${gcc_dir##*/}
  if [[ -n "$gcc_version" ]] && ! installed "libstdc++-$gcc_version-dev"; then
    echo "install-deps: installing libstdc++-$gcc_version-dev (the C++ headers clang uses)"
    refresh_lists
    DEBIAN_FRONTEND=noninteractive "${run[@]}" apt-get install -y -qq --no-install-recommends \
      "libstdc++-$gcc_version-dev"
  fi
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
