#!/usr/bin/env bash
# Builds the fuzz preset and runs libFuzzer targets, each for SECONDS (default
# 60) and as many at once as the machine has cores (KALMET_FUZZ_JOBS to
# choose), then prints executions and coverage per target.
# Every target in fuzz/ when none is named. A crash, a failed property or a
# hang fails the run (exit 1) with the reproducer's path; replay one with
#   build/fuzz/fuzz/<target>_fuzz <reproducer>
# and, once fixed, keep it as fuzz/corpus/<target>/regress-<what>.
#
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]   (TARGET: mcp_line, ...)
# With KALMET_FUZZ_RUNS=N a target also stops after N executions, whichever
# comes first (for long runs: KALMET_FUZZ_RUNS=10000000 scripts/fuzz.sh 1800).
# KALMET_FUZZ_TIMEOUT sets the seconds one input may take (default 10): a
# long run beside other work may need more.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=60
if [[ $# -gt 0 && "$1" =~ ^[0-9]+$ ]]; then
  seconds=$1
  shift
fi
targets=("$@")
if ((${#targets[@]} == 0)); then
  for f in fuzz/*_fuzz.cc; do
    name=${f#fuzz/}
    targets+=("${name%_fuzz.cc}")
  done
fi

# The instrumented JsonCpp is built from the source scripts/deps.sh fetches.
scripts/deps.sh native >/dev/null
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

out=$root/build/fuzz/runs
mkdir -p "$out/artifacts"

# Runs target $1 with its output to $out/$1.console and its summary line to
# $out/$1.summary; fails when the target failed.
run_target() {
  local t=$1 bin=$root/build/fuzz/fuzz/${1}_fuzz
  local console=$out/$t.console log=$out/$t.log result=passed rc=0
  : >"$console"
  if [[ ! -x "$bin" ]]; then
    echo "fuzz: no target $t (fuzz/${t}_fuzz.cc)" >>"$console"
    printf '%-14s %-7s no such target\n' "$t" FAILED >"$out/$t.summary"
    return 1
  fi
  # New inputs go to the first folder, in the build tree; the seeds in the
  # repository are only read.
  local work=$out/corpus-$t
  mkdir -p "$work"
  local args=(-max_total_time="$seconds" -timeout="${KALMET_FUZZ_TIMEOUT:-10}"
              -rss_limit_mb=2560
              -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-")
  [[ -n "${KALMET_FUZZ_RUNS:-}" ]] && args+=(-runs="$KALMET_FUZZ_RUNS")
  [[ -f fuzz/$t.dict ]] && args+=(-dict="fuzz/$t.dict")
  local seeds=()
  [[ -d fuzz/corpus/$t ]] && seeds=("fuzz/corpus/$t")
  echo "=== fuzz: $t for ${seconds}s" >>"$console"
  if ! "$bin" "${args[@]}" "$work" "${seeds[@]}" >"$log" 2>&1; then
    result=FAILED
    rc=1
    tail -n 30 "$log" >>"$console"
    local reproducer
    reproducer=$( (grep -ao "Test unit written to .*" "$log" || true) |
                 tail -n1 |
                 sed 's/Test unit written to //')
    echo "fuzz: $t failed; reproducer: ${reproducer:-none written} (log $log)" \
      >>"$console"
  fi
  # A run that died early may lack any of these lines.
  local execs cov secs
  execs=$( (grep -ao 'stat::number_of_executed_units: [0-9]*' "$log" ||
            true) | awk '{print $2}' | tail -n1)
  cov=$( (grep -aoE 'cov: [0-9]+ ft: [0-9]+' "$log" || true) | tail -n1)
  secs=$( (grep -ao 'Done [0-9]* runs in [0-9]* second' "$log" || true) |
         awk '{print $5}' | tail -n1)
  printf '%-14s %-7s %12s execs %6ss  %s\n' "$t" "$result" \
    "${execs:-?}" "${secs:-?}" "${cov:-no coverage line}" >"$out/$t.summary"
  return $rc
}

# Each target is single-threaded: one per core keeps every target's time its
# own.
parallel=${KALMET_FUZZ_JOBS:-$(nproc)}
status=0
pids=()
for t in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  run_target "$t" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || status=1; done

summary=()
for t in "${targets[@]}"; do
  cat "$out/$t.console"
  summary+=("$(cat "$out/$t.summary")")
done

echo "=== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
exit $status
