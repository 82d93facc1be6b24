#!/usr/bin/env bash
# Runs every fuzz harness of a fuzz build for a bounded time each.
#   fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [HARNESS...]
# Corpora grow in BUILD_DIR/corpus/<harness> (seeded by fuzz_make_seeds);
# crashes, leaks and sanitizer reports land in BUILD_DIR/crashes/<harness>/
# and make the script fail. Every run is bounded by -max_total_time.
set -euo pipefail

build=${1:?usage: fuzz/run.sh BUILD_DIR SECONDS [PARALLEL] [HARNESS...]}
seconds=${2:?seconds per harness}
parallel=${3:-2}
shift $(( $# >= 3 ? 3 : $# ))
harnesses=("$@")
if [[ ${#harnesses[@]} -eq 0 ]]; then
  harnesses=(fuzz_request fuzz_query fuzz_save_binder fuzz_base64 fuzz_dotenv fuzz_png fuzz_jpeg
             fuzz_store_paths fuzz_conditional fuzz_content_range fuzz_spool_head)
fi

seeds="$build/seeds"
"$build/fuzz_make_seeds" "$seeds"
corpus_of() {  # harness -> seed folder
  case "$1" in
    fuzz_request) echo request ;; fuzz_query) echo query ;; fuzz_save_binder) echo save ;;
    fuzz_base64) echo base64 ;; fuzz_dotenv) echo dotenv ;; fuzz_png) echo png ;;
    fuzz_jpeg) echo jpeg ;; fuzz_store_paths) echo store ;;
    fuzz_conditional) echo conditional ;; fuzz_content_range) echo content_range ;;
    fuzz_spool_head) echo spool ;; *) echo "$1" ;;
  esac
}

run_one() {
  local name=$1
  local corpus="$build/corpus/$name" crashes="$build/crashes/$name"
  mkdir -p "$corpus" "$crashes"
  local status=0
  ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds/$(corpus_of "$name")" \
    >"$build/$name.log" 2>&1 || status=$?
  local runs
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$' || echo "?")
  if [[ $status -ne 0 ]]; then
    echo "fuzz: $name FAILED after $runs runs (see $build/$name.log, $crashes/)"
    return 1
  fi
  echo "fuzz: $name ok, $runs runs in ${seconds}s"
}

failed=0
pids=()
for name in "${harnesses[@]}"; do
  run_one "$name" &
  pids+=($!)
  if [[ ${#pids[@]} -ge $parallel ]]; then
    wait "${pids[0]}" || failed=1
    pids=("${pids[@]:1}")
  fi
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
exit $failed
