#!/usr/bin/env bash
# Writes a qel(1) man page, made from the binary's own --help text, to
# standard output:  scripts/man-page.sh build/qel > qel.1
set -euo pipefail
binary="${1:?usage: man-page.sh QEL_BINARY}"
version="$("$binary" --version | head -n1 | cut -d' ' -f2)"
cat <<EOT
.TH QEL 1 "" "qel $version" "User Commands"
.SH NAME
qel \- keeps files under caller-chosen paths and serves them over HTTP
.SH SYNOPSIS
.B qel
.br
.B qel check
.br
.B qel health
[\fIADDR\fR]
.br
.B qel \-\-help
|
.B \-\-version
.SH DESCRIPTION
.nf
EOT
# Backslashes doubled; a leading dot or quote escaped so that roff reads text.
"$binary" --help | sed -e 's/\\/\\\\/g' -e "s/^\\([.']\\)/\\\\\\&\\1/"
cat <<'EOT'
.fi
.SH EXIT STATUS
0 on success; 1 when serving fails, a check finds a problem or the admin port is not ready;
2 for unknown arguments or a setting that cannot be used.
.SH FILES
.I .env
in the working directory fills in settings the environment does not hold.
EOT
