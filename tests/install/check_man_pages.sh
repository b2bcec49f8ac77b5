#!/usr/bin/env bash
# The man pages are well-formed roff (groff reports no warning) and complete: relsnap(1) has a
# section for each command and names each long option of the command line, as the command's
# own --help does, and relsnap(3) each call of relsnap.h. Arguments: the source tree, the
# built command.
set -euo pipefail
src=$1
help=$("$2" --help)
man1=$src/man/relsnap.1
man3=$src/man/relsnap.3
missing=()
for page in "$man1" "$man3"; do
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1) || missing+=("$page: groff failed")
  [[ -z $warnings ]] || missing+=("$page: $warnings")
done
for cmd in test databases tables dump restore; do
  grep -q -x "\\.B $cmd" "$man1" || missing+=("relsnap.1: command $cmd")
done
# The long options, as options.cpp lists them for getopt_long, each as roff writes it (\-\-x\-y).
options=$(sed -n 's/^ *{"\([a-z-]*\)", [a-z_]*_argument,.*/\1/p' "$src/tools/options.cpp")
[[ $(wc -w <<<"$options") -gt 10 ]] || missing+=("no long options read from options.cpp")
for opt in $options; do
  grep -q -F -- "\\-\\-${opt//-/\\-}" "$man1" || missing+=("relsnap.1: option --$opt")
  grep -q -F -e "--$opt" <<<"$help" || missing+=("relsnap --help: option --$opt")
done
calls=$(sed -n 's/^RELSNAP_API [^(]*[ *]\(relsnap_[a-z_]*\)(.*/\1/p' "$src/include/relsnap.h")
[[ $(wc -w <<<"$calls") -gt 10 ]] || missing+=("no calls read from relsnap.h")
for call in $calls; do
  grep -q "^\\.B.* \\*\\{0,1\\}$call(" "$man3" || missing+=("relsnap.3: synopsis of $call")
  grep -q "^\\.BI\\{0,1\\} $call(" "$man3" || missing+=("relsnap.3: description of $call")
done
if ((${#missing[@]})); then
  printf 'missing: %s\n' "${missing[@]}"
  exit 1
fi
echo "man pages ok: $(wc -w <<<"$options") options, $(wc -w <<<"$calls") calls"
