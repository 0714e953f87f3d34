#!/usr/bin/env bash
# Times the catalogue (-l and -m) over a host tree thousands of directories
# deep beside `find` walking the same tree, and prints the ratios. Each
# directory lies one level below the last, so its path grows with the
# depth: a walk that opened every directory from the top again would take
# time in the square of the depth.
#
#   bench/deep_tree.sh [velmar binary]     (default: build/velmar)
#
# Settings: VELMAR_BENCH_DEPTH (6000), VELMAR_BENCH_WORK (the scratch
# directory, default build/bench-deep). Goal: each within 10 x find, and
# exit status 0.
set -euo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
velmar=${1:-$repo/build/velmar}
depth=${VELMAR_BENCH_DEPTH:-6000}
work=${VELMAR_BENCH_WORK:-$repo/build/bench-deep}

[ -x "$velmar" ] || { echo "no velmar at $velmar (build it first)" >&2; exit 1; }
rm -rf "$work"
mkdir -p "$work"

# The tree: d/d/d/... $depth levels below tree/, a small file at every
# hundredth level. Made relative to each level, as its paths soon pass what
# the host takes whole.
python3 - "$work/tree" "$depth" <<'PY'
import os, sys
root, depth = sys.argv[1], int(sys.argv[2])
os.mkdir(root)
fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY)
for level in range(depth):
    if level % 100 == 0:
        f = os.open("F.TXT", os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)
        os.write(f, b"not an image\n")
        os.close(f)
    os.mkdir("d", dir_fd=fd)
    nxt = os.open("d", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
    os.close(fd)
    fd = nxt
os.close(fd)
PY

# The wall time of one run; its exit status goes to the file last_status.
seconds() {
  local start end code=0
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || code=$?
  end=$(date +%s.%N)
  echo "$code" >last_status
  echo "$end - $start" | bc -l
}

cd "$work"
find_time=$(seconds find tree)
printf '%-22s %8.3f s\n' "find tree" "$find_time"
status=0
for option in -l -m; do
  t=$(seconds "$velmar" "$option" tree)
  code=$(cat last_status)
  ratio=$(echo "$t / $find_time" | bc -l)
  verdict=ok
  if (( $(echo "$ratio > 10" | bc -l) )); then verdict="over the goal"; status=1; fi
  if [ "$code" != 0 ]; then verdict="$verdict, exit status $code"; status=1; fi
  printf '%-22s %8.3f s  %6.1f x find  %s\n' "velmar $option tree" "$t" "$ratio" "$verdict"
done
rm -rf "$work"
exit $status
