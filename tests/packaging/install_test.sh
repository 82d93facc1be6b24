#!/usr/bin/env bash
# make install-files into a scratch DESTDIR: every file where it belongs, the
# unit pointing at the installed binary, a man page that man can read.
#   tests/packaging/install_test.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src="$1" build="$2"
dest="$(mktemp -d /tmp/qel-install-XXXXXX)"
trap 'rm -rf "$dest"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

make -s -C "$src" install-files DESTDIR="$dest" PREFIX=/opt/qel BUILD_DIR="$build" >/dev/null

for f in bin/qel share/man/man1/qel.1 share/doc/qel/qel.txt share/doc/qel/openapi.yaml \
         lib/systemd/system/qel.service; do
  [[ -s "$dest/opt/qel/$f" ]] || fail "$f missing or empty"
done
[[ -x "$dest/opt/qel/bin/qel" ]] || fail "bin/qel is not executable"
"$dest/opt/qel/bin/qel" --version | grep -q '^qel ' || fail "installed binary does not run"

unit="$dest/opt/qel/lib/systemd/system/qel.service"
grep -qx 'ExecStart=/opt/qel/bin/qel' "$unit" || fail "ExecStart does not name the installed binary"
! grep -q '@BINDIR@' "$unit" || fail "unit still holds @BINDIR@"
for directive in DynamicUser=yes StateDirectory=qel ProtectSystem=strict NoNewPrivileges=yes \
                 PrivateTmp=yes 'EnvironmentFile=-/etc/qel/qel.env'; do
  grep -qx "$directive" "$unit" || fail "unit lacks $directive"
done

# systemd's own reading of the unit, where it is installed (the binary as staged).
if command -v systemd-analyze > /dev/null; then
  sed "s|/opt/qel/bin/qel|$dest/opt/qel/bin/qel|" "$unit" > "$dest/qel.service"
  out="$(SYSTEMD_LOG_LEVEL=warning systemd-analyze verify --man=no "$dest/qel.service" 2>&1)" ||
    fail "systemd-analyze: $out"
  [[ -z "$out" ]] || fail "systemd-analyze: $out"
fi

man="$dest/opt/qel/share/man/man1/qel.1"
head -n1 "$man" | grep -q '^\.TH QEL 1' || fail "man page has no .TH"
grep -q 'MAX_BODY_BYTES (default: 512MiB)' "$man" || fail "man page lacks the settings"
# No help line may begin with a roff request by accident.
if grep -n "^[.']" "$man" | grep -vE "^[0-9]+:\.(TH|SH|B|I|br|nf|fi)( |$)"; then
  fail "a help line reads as a roff request"
fi
diff <("$build/qel" --help) "$dest/opt/qel/share/doc/qel/qel.txt" || fail "help text differs"
echo "install: ok"
