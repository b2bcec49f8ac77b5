#!/usr/bin/env bash
# The layout check on small trees: each case writes one file with one #include under an
# otherwise empty src/ and says whether the check must pass it (0) or refuse it (1).
set -euo pipefail
check=${1:?usage: check_layout_cases.sh CHECK_LAYOUT}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# expected status, file under src/, its include line
cases=(
  '1|restore/apply.cpp|#include "dump/dump_internal.h"'
  '1|restore/restore_internal.h|  #  include "dump/catalog.h"'
  '1|dump/worker.cpp|#include "restore/restore_internal.h"'
  '1|dump/worker.cpp|#include "../restore/lexer.h"'
  '1|dump/script.cpp|#include <restore/restore_internal.h>'
  '1|dump/worker.cpp|#include "jobs/jobs.h"'
  '1|restore/scan.cpp|#include "jobs/jobs.h"'
  '0|dump/worker.cpp|#include "jobs/progress.h"'
  '0|restore/scan.cpp|#include "jobs/progress.h"'
  '0|restore/scan.cpp|#include "common/shared.h"'
  '0|jobs/jobs.cpp|#include "dump/dump_internal.h"'
  '0|jobs/jobs.cpp|#include "restore/restore_internal.h"'
  '0|dump/worker.cpp|// #include "restore/restore_internal.h" is not an include'
)

failed=0
for c in "${cases[@]}"; do
  IFS='|' read -r want file line <<<"$c"
  rm -rf "$tmp/src"
  mkdir -p "$tmp/src/dump" "$tmp/src/restore" "$tmp/src/jobs" "$(dirname "$tmp/src/$file")"
  printf '%s\n' "$line" >"$tmp/src/$file"
  got=0
  "$check" "$tmp/src" >"$tmp/out" 2>&1 || got=$?
  if [[ $got != "$want" ]]; then
    echo "FAILED: $file with [$line]: status $got, want $want"
    cat "$tmp/out"
    failed=1
  fi
done
((failed == 0)) && echo "${#cases[@]} cases ok"
exit "$failed"
