#!/usr/bin/env bash
# The shared library defines exactly the exported C calls as dynamic symbols, and has no static
# constructors (nothing of ours runs at load).
set -euo pipefail
lib=$1
expected="pg_close pg_connect pg_connect_params pg_meta_free pg_query pg_query_single pg_read_row pg_ssl_attribute
relsnap_cancel relsnap_free relsnap_last_error relsnap_list_databases relsnap_list_tables
relsnap_progress relsnap_release_answer relsnap_result relsnap_start relsnap_status relsnap_test_connection relsnap_version"
actual=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TDBRVW]$/ {print $3}' \
  | grep -v -E '^(_init|_fini|_edata|_end|__bss_start)$' | sort)
want=$(tr ' ' '\n' <<<"$expected" | sed '/^$/d' | sort)
if [[ $actual != "$want" ]]; then
  echo "exported symbols differ from the C interface:"
  diff <(echo "$want") <(echo "$actual") || true
  exit 1
fi
if nm "$lib" | grep -q -E '_GLOBAL__sub_I|_GLOBAL__D_'; then
  echo "static constructors or destructors found:"
  nm "$lib" | grep -E '_GLOBAL__sub_I|_GLOBAL__D_'
  exit 1
fi
echo "exports ok: $(wc -l <<<"$actual") symbols"
