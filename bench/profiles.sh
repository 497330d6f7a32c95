#!/usr/bin/env bash
# The profile store through the running core, side by side with the sqlite3 shell on a database
# of the same schema (read from a database the core made itself): importing 10,000 SSH profiles
# in one transaction, and listing them in full and in pages of 200. Prints the best of several
# runs for each side and the ratio core / sqlite3.
# Usage: bench/profiles.sh [BUILD_DIR] [COUNT] [REPEATS]
set -euo pipefail
# shellcheck source=lib/measure.sh
. "$(dirname "${BASH_SOURCE[0]}")/lib/measure.sh"
build=$(realpath "${1:-build}")
count=${2:-10000}
reps=${3:-5}
page=200
here=$(cd "$(dirname "$0")" && pwd)
core="$build/kestrelvane-core"
[ -x "$core" ] || { echo "no core at $core (build it first)" >&2; exit 1; }
command -v sqlite3 >/dev/null || { echo "sqlite3 not found" >&2; exit 1; }

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

driver="$build/bench/profiles_driver"
if [ ! -x "$driver" ]; then  # not built in this tree: it is standalone, so compile it here
  driver="$tmp/profiles_driver"
  "${CXX:-c++}" -std=c++23 -O2 -o "$driver" "$here/profiles_driver.cpp"
fi

# Runs the given command; prints its wall time in seconds (includes the process start).
elapsed() {
  local s e
  s=$EPOCHREALTIME
  "$@"
  e=$EPOCHREALTIME
  echo "$e - $s" | bc -l
}
# Best of $reps runs of the command; `prep` (a shell function) runs untimed before each one.
best_of() {
  local prep=$1 b="" t
  shift
  for _ in $(seq "$reps"); do
    "$prep"
    t=$(elapsed "$@")
    if [ -z "$b" ] || [ "$(echo "$t < $b" | bc -l)" = 1 ]; then b=$t; fi
  done
  echo "$b"
}
nothing() { :; }

# The schema, from a database the core creates on a fresh data directory (end of input stops it).
"$core" --data-dir "$tmp/schema-core" </dev/null >/dev/null 2>"$tmp/schema-core.err" &
pids+=($!)
wait "${pids[-1]}" || { cat "$tmp/schema-core.err" >&2; exit 1; }
pids=()
sqlite3 "$tmp/schema-core/profiles.sqlite" .schema >"$tmp/schema.sql"
sqlite3 "$tmp/empty.sqlite" <"$tmp/schema.sql"
"$driver" sql "$count" "$tmp/insert.sql"

cols=$(sqlite3 "$tmp/empty.sqlite" "SELECT group_concat(name, ',') FROM pragma_table_info('profiles')")
[ "$(echo "$cols" | tr ',' '\n' | wc -l)" = 24 ] || { echo "expected 24 columns, got: $cols" >&2; exit 1; }
select="SELECT $cols FROM profiles ORDER BY name COLLATE NOCASE,id"

# sqlite3 side.
fresh_db() { cp "$tmp/empty.sqlite" "$tmp/ref.sqlite"; }
import_sqlite() { sqlite3 "$tmp/ref.sqlite" <"$tmp/insert.sql"; }
ref_import=$(best_of fresh_db import_sqlite)
rows=$(sqlite3 "$tmp/ref.sqlite" "SELECT count(*) FROM profiles")
[ "$rows" = "$count" ] || { echo "sqlite3 import stored $rows rows" >&2; exit 1; }
# The same rows through the shell's CSV import: one prepared INSERT, bound again for each row.
sqlite3 -csv "$tmp/ref.sqlite" "SELECT $cols FROM profiles" >"$tmp/rows.csv"
csv_sqlite() { sqlite3 "$tmp/ref.sqlite" ".import --csv $tmp/rows.csv profiles"; }
ref_csv=$(best_of fresh_db csv_sqlite)
rows=$(sqlite3 "$tmp/ref.sqlite" "SELECT count(*) FROM profiles")
[ "$rows" = "$count" ] || { echo "sqlite3 .import stored $rows rows" >&2; exit 1; }
list_sqlite() { sqlite3 -json "$tmp/ref.sqlite" "$select" >/dev/null; }
list_sqlite  # warm
ref_list=$(best_of nothing list_sqlite)
ref_list_bytes=$(sqlite3 -json "$tmp/ref.sqlite" "$select" | wc -c)
pages_sql="$tmp/pages.sql"
for ((o = 0; o < count; o += page)); do echo "$select LIMIT $page OFFSET $o;"; done >"$pages_sql"
pages_sqlite() { sqlite3 -json "$tmp/ref.sqlite" <"$pages_sql" >/dev/null; }
ref_pages=$(best_of nothing pages_sqlite)
start_sqlite() { sqlite3 "$tmp/ref.sqlite" "SELECT 1" >/dev/null; }
ref_start=$(best_of nothing start_sqlite)

# Core side: the driver starts and stops its own cores (data directories under $tmp).
"$driver" core "$core" "$tmp/core" "$count" "$reps" "$page" >"$tmp/core.txt" 2>"$tmp/driver.err" &
pids+=($!)
wait "${pids[-1]}" || { cat "$tmp/driver.err" "$tmp/core"/*.err >&2 2>/dev/null; exit 1; }
pids=()
field() { awk -v k="$1" -v f="$2" '$1 == k { print $f }' "$tmp/core.txt"; }
extra() { awk -v k="$1" '$1 == k { print $NF }' "$tmp/core.txt"; }

ms() { printf '%.1f' "$(echo "$1 * 1000" | bc -l)"; }
line() {  # case, core seconds, sqlite3 seconds, detail
  printf '%-34s core %8s ms   sqlite3 %8s ms   ratio %6.2fx   %s\n' \
    "$1" "$(ms "$2")" "$(ms "$3")" "$(echo "$2 / $3" | bc -l)" "$4"
}
echo "profiles: $count SSH profiles, best of $reps, $(sqlite3 --version | cut -d' ' -f1) ($core)"
line "import (1 request / 1 transaction)" "$(field import 2)" "$ref_import" \
  "$(extra import); sqlite3 .import (one prepared INSERT): $(ms "$ref_csv") ms"
line "list full" "$(field list_full 2)" "$ref_list" "$(extra list_full); sqlite3 -json $ref_list_bytes bytes"
line "list paged (limit $page, all pages)" "$(field list_paged 2)" "$ref_list" \
  "$(awk '$1 == "list_paged" { print $(NF-1), $NF }' "$tmp/core.txt"); sqlite3 LIMIT/OFFSET pages: $(ms "$ref_pages") ms"
# The core's runs as medians, its page times and memory.
med() { awk -v k="$1" -v n="$reps" '$1 == k {for (i = 3; i < 3 + n; i++) print $i}' "$tmp/core.txt" | median; }
kv() { awk -v k="$1" -v f="$2" '$1 == k {for (i = 2; i <= NF; i++) {split($i, p, "="); if (p[1] == f) print p[2]}}' "$tmp/core.txt"; }
mib() { printf '%.1f' "$(echo "$1 / 1024" | bc -l)"; }
read -r _ p50 p99 pmax < <(grep '^page_times ' "$tmp/core.txt")
printf 'core medians of %d: import %s ms, list full %s ms, all pages %s ms; one page of %d: p50 %s ms, p99 %s ms, max %s ms\n' \
  "$reps" "$(ms "$(med import)")" "$(ms "$(med list_full)")" "$(ms "$(med list_paged)")" "$page" "$(ms "$p50")" \
  "$(ms "$p99")" "$(ms "$pmax")"
printf 'core memory: import %s MiB resident before, peak %s MiB, %s MiB resident after; listing core peak %s MiB, %s MiB resident after the lists\n' \
  "$(mib "$(kv import_memory before_rss_kib)")" "$(mib "$(kv import_memory peak_kib)")" "$(mib "$(kv import_memory rss_kib)")" \
  "$(mib "$(kv list_memory peak_kib)")" "$(mib "$(kv list_memory rss_kib)")"
cat <<EOF
core:    time from the first byte of the request to the last byte of the reply through the core's
         stdin/stdout pipes (decode JSON, normalise, new ids, one INSERT per profile in one
         transaction / SELECT of 24 columns, decode each route, encode JSON, frame). Import runs on
         a fresh data directory each time; lists run on one warm database.
sqlite3: wall time of the sqlite3 shell process (start-up of about $(ms "$ref_start") ms included):
         import = BEGIN; $count INSERT texts of the same 24 columns (each one parsed and prepared);
         COMMIT into a fresh copy of the core's schema (.import: the same rows from CSV through one
         prepared statement); list = the SELECT below in -json mode to /dev/null. The paged core case is
         compared with that one full SELECT; the same SELECT run page by page with LIMIT/OFFSET is
         shown for reference.
         SELECT: $select
EOF
