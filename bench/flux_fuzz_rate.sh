#!/usr/bin/env bash
# The flux fuzz target's rate on one worker: 40 seconds from the encoded
# seeds alone (every input then a capture made by the encoder and mutated)
# and 40 seconds from all the seeds (the raw captures too), each
# libFuzzer's stat::average_exec_per_sec beside the goal of 200 inputs a
# second. Needs the fuzz build (clang); prints one line per figure.
#
#   bench/flux_fuzz_rate.sh WORK_DIR
set -uo pipefail
work=$1
repo=$(cd "$(dirname "$0")/.." && pwd)
command -v clang++ >/dev/null || { echo "== flux fuzz target: not run (no clang++ for the fuzz build)" >&2; exit 0; }
(cd "$repo" && cmake --preset fuzz >/dev/null && cmake --build build-fuzz -j4 --target flux_fuzz >/dev/null) ||
  { echo "== flux fuzz target: not run (the fuzz build failed)" >&2; exit 0; }
fuzz=$repo/build-fuzz/flux_fuzz
rm -rf "$work" && mkdir -p "$work/encoded" || exit 1
for seed in "$repo"/fuzz/corpus/flux/* "$repo"/fuzz/regressions/flux/*; do
  # Mode bytes 0 and 1 are raw captures.
  [ "$(head -c 1 "$seed" | od -An -tu1 | tr -d ' ')" -ge 2 ] && cp "$seed" "$work/encoded/"
done
rate() {  # the seed directories; prints the rate
  rm -rf "$work/new" && mkdir "$work/new"
  TMPDIR=/dev/shm "$fuzz" -max_total_time=40 -timeout=10 -rss_limit_mb=2048 -max_len=65536 -print_final_stats=1 \
    "$work/new" "$@" 2>&1 | awk '/stat::average_exec_per_sec/ { print $2 }'
}
encoded=$(rate "$work/encoded")
all=$(rate "$repo/fuzz/corpus/flux" "$repo/fuzz/regressions/flux")
echo "== flux fuzz target on one worker: ${encoded:-?} inputs a second from the encoded seeds, ${all:-?} from all" \
  "the seeds (goal: 200)" >&2
