#!/usr/bin/env bash
# Hostile packets: the libFuzzer harnesses of the packet reader with the listing, of the
# expander with the extraction, of quor_mkpacket's --check and --list, of the packet
# builder's value parsing and of the signed build's check, under AddressSanitizer and
# UndefinedBehaviorSanitizer. The corpora start from inputs that the packet builder makes;
# each harness runs for QUOR_FUZZ_SECONDS (default 60), all at once, and any crash fails
# the leg. The inputs kept under fuzz/regressions/<harness> are replayed first.
set -euo pipefail
cd "$(dirname "$0")/../.."
source scripts/lib.sh
leg_packages cmake clang-14 libclang-rt-14-dev libsodium-dev

seconds=${QUOR_FUZZ_SECONDS:-60}
out=${QUOR_FUZZ_BUILD:-build/fuzz}
harnesses=(packet extract check values signed_check)
cmake -S fuzz -B "$out" -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$out" -j "$(jobs_count)"

# libFuzzer's own scratch files stay in the build folder.
export TMPDIR=$PWD/$out/scratch
rm -rf "$out/crashes" "$TMPDIR"
mkdir -p "$out/corpus" "$out/crashes" "$TMPDIR"
"$out/fuzz_seeds" "$out/corpus"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
for harness in "${harnesses[@]}"; do
    kept=fuzz/regressions/$harness
    if compgen -G "$kept/*" >/dev/null; then
        echo "replaying $kept"
        "$out/${harness}_fuzzer" -runs=1 "$kept"/* >"$out/replay_$harness.log" 2>&1 ||
            { echo "a kept input of $harness crashes again:"; tail -40 "$out/replay_$harness.log"; failed=1; }
    fi
done

pids=()
for harness in "${harnesses[@]}"; do
    "$out/${harness}_fuzzer" -max_total_time="$seconds" -print_final_stats=1 \
        -artifact_prefix="$out/crashes/${harness}_" "$out/corpus/$harness" >"$out/fuzz_$harness.log" 2>&1 &
    pids+=($!)
done
for i in "${!pids[@]}"; do
    harness=${harnesses[$i]}
    if ! wait "${pids[$i]}"; then
        echo "the $harness harness found a crash:"
        tail -60 "$out/fuzz_$harness.log"
        failed=1
    fi
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/fuzz_$harness.log")
    echo "fuzz $harness: ${runs:-0} executions in ${seconds} s, corpus $(ls "$out/corpus/$harness" | wc -l) inputs"
done
if compgen -G "$out/crashes/*" >/dev/null; then
    echo "crash inputs kept in $out/crashes:"; ls "$out/crashes"
    failed=1
fi
exit $failed
