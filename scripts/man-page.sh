#!/usr/bin/env bash
# Writes a qel(1) man page to standard output, made from the binary's own
# --help text (whose settings come from the service's table of settings), so
# that the page lists what the binary reads:  scripts/man-page.sh build/qel > qel.1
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
EOT
# --help is: the usage lines, a blank line, the description, a blank line,
# "Settings (...):", then per setting "  NAME (default: TEXT)" and its
# meaning on lines indented by six. Text is escaped for roff: backslashes
# doubled, hyphens kept literal, a leading dot or quote made plain text.
"$binary" --help | awk '
  function roff(text) {
    gsub(/\\/, "\\\\", text)
    gsub(/-/, "\\-", text)
    sub(/^[.\047]/, "\\\\&&", text)
    return text
  }
  /^usage: / || /^       qel / { next }
  /^Settings \(/ { print ".SH SETTINGS"; print roff($0); settings = 1; next }
  !settings && NF > 0 { if (!described++) print ".SH DESCRIPTION"; print roff($0); next }
  settings && /^  [A-Z]/ {
    line = $0; sub(/^  /, "", line)
    print ""
    print ".B " roff(line)
    print ".br"
    next
  }
  settings && /^      / { line = $0; sub(/^ +/, "", line); print roff(line) }
'
cat <<'EOT'
.SH EXIT STATUS
0 on success; 1 when serving fails, a check finds a problem or the admin port is not ready;
2 for unknown arguments or a setting that cannot be used.
.SH FILES
.I .env
in the working directory fills in settings the environment does not hold.
EOT
