#!/usr/bin/env bash
# The client's layout holds: outside src/client (and its own tests) nothing includes a client
# header other than client/client.h, and no library code outside src/client calls the transport
# or touches the connection's message and receive buffers or its private state.
set -euo pipefail
root=$1
cd "$root"
bad_includes=$(grep -rnE '#include[[:space:]]+"client/' src tools tests \
  --include='*.c' --include='*.cpp' --include='*.h' \
  | grep -vE '^(src/client|tests/client)/' | grep -vE '"client/client\.h"' || true)
bad_fields=$(grep -rnE '(->|\.)(msg_buf|msg_len|msg_cap|rx_buf|rx_pos|rx_end|priv)\b' src \
  --include='*.cpp' --include='*.h' | grep -vE '^src/client/' || true)
bad_calls=$(grep -rnE '\b(msg_read|msg_write|io_read_full|io_write_full|buf_reserve|transport_[a-z_]+)[[:space:]]*\(' \
  src tools --include='*.cpp' --include='*.h' | grep -vE '^src/client/' || true)
status=0
if [[ -n $bad_includes ]]; then
  echo "outside src/client, only client/client.h may be included from the client:"
  echo "$bad_includes"
  status=1
fi
if [[ -n $bad_fields ]]; then
  echo "the connection's buffers and private state are the transport's, inside src/client:"
  echo "$bad_fields"
  status=1
fi
if [[ -n $bad_calls ]]; then
  echo "the transport's calls are the client's own, inside src/client:"
  echo "$bad_calls"
  status=1
fi
[[ $status -eq 0 ]] && echo "client layout ok"
exit $status
