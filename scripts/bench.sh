#!/usr/bin/env bash
# Builds the benchmarks and prints one table of ratios, each measured side by
# side in this run against a floor: the least a program can do for the same
# job. Absolute figures from a shared machine say little; ratios from one run
# do. Runs alternate between ours and the floor, and each figure is the median
# of ROUNDS runs (default 3).
#
# Usage: scripts/bench.sh [ROUNDS]
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-3}
scripts/setup.sh >/dev/null
cmake --preset default >/dev/null
cmake --build --preset default >/dev/null

b=build/default
kalmet=$b/cli/kalmet
drive=$b/bench/floors/mcp_drive
work=$(mktemp -d)
peer_pid=
trap '[[ -n "$peer_pid" ]] && kill "$peer_pid" 2>/dev/null; rm -rf "$work"' EXIT

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }

rows=()
row() { rows+=("$(printf '%-34s %14s %14s %8s %8s' "$@")"); }

# ---- kalmet mcp against a line server answering the same bytes --------------
printf '{"jsonrpc":"2.0","id":1,"method":"ping"}\n' | $kalmet mcp >"$work/ping"
printf '{"jsonrpc":"2.0","id":1,"method":"tools/list"}\n' | $kalmet mcp \
  >"$work/tools"
meta='"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}'
printf '{"jsonrpc":"2.0","id":1,"method":"tools/list","params":{%s}}\n' "$meta" |
  $kalmet mcp >"$work/modern"
mem_ours=() mem_floor=()
for workload in "ping 20000 1 ping, one at a time 0.7" \
            "tools 5000 1 tools/list, one at a time 0.6" \
            "modern 5000 1 tools/list 2026-07-28, one at a time 0.8" \
            "ping 100000 64 ping, 64 per write 0.85" \
            "tools 10000 64 tools/list, 64 per write 0.85"; do
  read -r method n batch label <<<"$workload"
  label=${label% *} goal=${workload##* }
  ours=() floor=()
  for ((i = 0; i < rounds; i++)); do
    read -r rate kib _ < <($drive "$method" "$n" "$batch" -- \
      $b/bench/floors/line_floor "$work/$method")
    floor+=("$rate") mem_floor+=("$kib")
    read -r rate kib _ < <($drive "$method" "$n" "$batch" -- $kalmet mcp)
    ours+=("$rate") mem_ours+=("$kib")
  done
  o=$(median "${ours[@]}") f=$(median "${floor[@]}")
  row "mcp $label (/s)" "$f" "$o" "$(ratio "$o" "$f")" ">= $goal"
done
mo=$(median "${mem_ours[@]}") mf=$(median "${mem_floor[@]}")
row "mcp peak memory (KiB)" "$mf" "$mo" "$(ratio "$mo" "$mf")" "<= 5 MiB"

# ---- one command run against a minimal C client ------------------------------
export KALMET_PIPE_DIR=$work/pipes
mkdir -p "$KALMET_PIPE_DIR"
$b/bench/floors/control_peer "$KALMET_PIPE_DIR" &
peer_pid=$!
for _ in $(seq 50); do
  [[ -S "$KALMET_PIPE_DIR/Kalmet_Control_CP_$(id -u)" ]] && break
  sleep 0.1
done
runs=200
time_runs() {  # command...: seconds for $runs runs
  local start end
  start=$(date +%s.%N)
  for ((j = 0; j < runs; j++)); do "$@" >/dev/null; done
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" -v n="$runs" 'BEGIN {printf "%.6f", (e - s) / n * 1000}'
}
ours=() floor=()
for ((i = 0; i < rounds; i++)); do
  floor+=("$(time_runs $b/bench/floors/control_floor)")
  ours+=("$(time_runs $kalmet --json status)")
done
o=$(median "${ours[@]}") f=$(median "${floor[@]}")
row "kalmet --json status (ms/run)" "$f" "$o" "$(ratio "$f" "$o")" "-> 1"
kill "$peer_pid" 2>/dev/null || true
peer_pid=

# ---- screen frame encoding ---------------------------------------------------
if [[ -x $b/bench/screen_encode_bench ]]; then
  $b/bench/screen_encode_bench --benchmark_repetitions="$rounds" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv \
    2>/dev/null >"$work/encode.csv"
  # Rows: "name",iterations,real_time,cpu_time,... in milliseconds.
  pick() { awk -F, -v n="\"$1/$2_median\"" '$1 == n {print $3}' "$work/encode.csv"; }
  for size in w:1920/h:1080 w:3840/h:2160; do
    label=$(sed 's/w:\([0-9]*\)\/h:\([0-9]*\)/\1x\2/' <<<"$size")
    stb=$(pick StbPng "$size") png=$(pick Png "$size") jpg=$(pick Jpeg "$size")
    [[ -n "$stb" && -n "$png" ]] &&
      row "PNG encode $label (ms)" "$stb" "$png" "$(ratio "$stb" "$png")" ">= 5"
    [[ -n "$stb" && -n "$jpg" ]] &&
      row "JPEG encode $label (ms)" "$stb" "$jpg" "$(ratio "$stb" "$jpg")" "-"
  done
fi

echo
printf '%-34s %14s %14s %8s %8s\n' "workload" "floor" "ours" "ratio" "goal"
printf '%s\n' "${rows[@]}"
echo "(ratio: ours / floor for rates and memory, floor / ours for times;"
echo " PNG/JPEG rows: the floor column is stb's own PNG writer)"
