#!/usr/bin/env bash
# Revolutions a Greaseweazle reader spends, counted by velmar's emulated
# reader (velmar-gwemu): a clean 1.44 MB disk copied by velmar (goal: at
# most 1.3 revolutions per track side on average; the limit is 1 and the
# index overlap) beside the vendor client's default read, and the rescue
# of a disk with 20 weak sectors (each reads right in one revolution of
# twenty) by velmar -e beside the vendor client with retries, each with the
# sectors it recovered. Prints one line per figure.
#
#   bench/greaseweazle.sh BUILD_DIR WORK_DIR
set -uo pipefail
build=$1
work=$2
repo=$(cd "$(dirname "$0")/.." && pwd)
run_gw=$repo/../shared/peers/greaseweazle/run-gw
mkdir -p "$work" && cd "$work" || exit 1
head -c 1474560 /dev/urandom >GW144.IMG
weak=""
for i in $(seq 0 19); do weak="$weak --weak $((i * 4)).$((i % 2)).$((i % 18 + 1))"; done

# Starts the emulator on $1 with the options after it; sets port and pid.
start() {
  local image=$1
  shift
  rm -f port.txt count.txt
  "$build/velmar-gwemu" --count count.txt "$@" "$image" >port.txt &
  pid=$!
  for _ in $(seq 50); do [ -s port.txt ] && break; sleep 0.1; done
  port=$(head -n 1 port.txt)
}
stop() {
  kill "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
}
per_side() { awk -v r="$(cat count.txt)" 'BEGIN { printf "%.2f", r / 160 }'; }

start GW144.IMG --noise 40
began=$(date +%s%N)
VELMAR_DRIVE_A=gw:$port "$build/velmar" A: GWCOPY.IMG >/dev/null
ended=$(date +%s%N)
sleep 0.1
echo "== gw clean 1.44 MB: velmar $(per_side) revolutions per track side (goal <= 1.30)"
# The emulated reader streams at once: the run's time is velmar's own, its
# decoding nearly all of it. A real drive turns once in 200 ms.
awk -v ns=$((ended - began)) 'BEGIN { printf "== gw clean 1.44 MB: velmar %.1f ms per track side read and decoded (goal < 200, a revolution)\n", ns / 1e6 / 160 }'
stop

have_gw=0
if [ -f "$run_gw" ] && LC_ALL=C.UTF-8 /usr/bin/python3 -c 'import serial, bitarray, crcmod' 2>/dev/null; then have_gw=1; fi
if [ $have_gw = 1 ]; then
  start GW144.IMG --noise 40
  LC_ALL=C.UTF-8 sh "$run_gw" read --device "$port" --format ibm.1440 GWVENDOR.IMG >/dev/null 2>&1
  sleep 0.1
  echo "== gw clean 1.44 MB: vendor client's default read $(per_side) revolutions per track side"
  stop
else
  echo "== gw vendor client: not run (run-gw or its Python packages missing)"
fi

start GW144.IMG --noise 40 $weak
rm -f GWRES.IMG GWRES.MAP
VELMAR_DRIVE_A=gw:$port "$build/velmar" -e GWRES.MAP A: GWRES.IMG >/dev/null
sleep 0.1
unread=$(awk '!/^#/ && NF == 3 && $1 ~ /^0x/ && $2 ~ /^0x/ && $3 != "+"' GWRES.MAP | wc -l)
echo "== gw 20 weak sectors: velmar -e $(cat count.txt) revolutions, $unread map blocks not read"
stop
if [ $have_gw = 1 ]; then
  start GW144.IMG --noise 40 $weak
  LC_ALL=C.UTF-8 sh "$run_gw" read --device "$port" --format ibm.1440 --retries 10 GWVRES.IMG >gwv.log 2>&1
  sleep 0.1
  echo "== gw 20 weak sectors: vendor client --retries 10 $(cat count.txt) revolutions, $(grep -o 'Found [0-9]* sectors of [0-9]*' gwv.log)"
  stop
fi
