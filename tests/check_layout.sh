#!/usr/bin/env bash
# The library's folders keep their layout: the dump and the restore include nothing of each
# other, and of the jobs module only the progress record that they report through. Reads the
# #include lines of every file under SRC (the library's src/ folder); prints each include that
# breaks a rule and exits 1 when there is one.
set -euo pipefail
src=${1:?usage: check_layout.sh SRC}
[[ -d $src/dump && -d $src/restore ]] || { echo "no dump/ and restore/ under $src" >&2; exit 2; }

# folder, forbidden include (an extended regex on the included path), the exception if any
rules=(
  "dump (^|/)restore/"
  "restore (^|/)dump/"
  "dump (^|/)jobs/ ^jobs/progress\.h$"
  "restore (^|/)jobs/ ^jobs/progress\.h$"
)

broken=0
for rule in "${rules[@]}"; do
  read -r folder forbidden allowed <<<"$rule"
  while IFS= read -r hit; do
    [[ -z $hit ]] && continue
    file=${hit%%:*}
    rest=${hit#*:}
    line=${rest%%:*}
    path=$(sed -E 's/^[^"<]*["<]([^">]*)[">].*$/\1/' <<<"${rest#*:}")
    [[ $path =~ $forbidden ]] || continue
    [[ -n $allowed && $path =~ $allowed ]] && continue
    echo "${file#"$src"/}:$line: includes $path, which $folder/ may not"
    broken=1
  done < <(grep -rnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]' "$src/$folder" || true)
done
if ((broken)); then
  echo "the layout rules are in README.md (How the code is laid out)"
  exit 1
fi
echo "layout ok"
