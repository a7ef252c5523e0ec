#!/usr/bin/env bash
# Builds the benchmarks and prints one table: the updater's work measured side by side, in
# this one run, with the tools a user would pick instead and with the floor for the same
# work, as ratios; then the counts that do not depend on the machine's load.
#
# usage: bench/run.sh [ROUNDS]     (ROUNDS: timed rounds per contender, default 5)
#
# Everything it writes stays under build/bench/. The updater itself runs only on the
# simulated board (tools/board/quor_board), never on this machine's /dev and /tmp.
# Benchmarks are not tests: nothing here fails on a missed goal; the table says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

rounds=${1:-5}
build=build/bench
data=$build/data
bin=$build/bench

need_packages cmake g++ libbenchmark-dev coreutils diffutils gzip zstd valgrind strace time \
    g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf

echo "building in $build ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(jobs_count)" >/dev/null
mkdir -p "$data"

# ---------------------------------------------------------------------------------------
# The table. One row: measure | ours | reference | ratio | goal | verdict

rows=()
row() { rows+=("$1|$2|$3|$4|$5|$6"); }

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# verdict VALUE OP LIMIT: "met" or "MISSED" (OP is <, <= or >=)
verdict() { awk -v v="$1" -v l="$3" -v op="$2" 'BEGIN {
    ok = (op == "<") ? v < l : (op == "<=") ? v <= l : v >= l; print ok ? "met" : "MISSED" }'; }
mib_per_s() { calc "%.0f MiB/s" "$1 / 1048576 / $2"; }
ms() { calc "%.1f ms" "$1 * 1000"; }

# fastest SECONDS of contender NAME in a bench_compare result file
fastest() { awk -v n="$1" '$1 == n { print $2 }' "$2"; }
# the smallest value over several measurements
smallest() { sort -g | head -1; }

print_table() {
    local fmt="%-44s %-22s %-30s %-8s %-16s %s\n"
    echo
    printf "$fmt" "measure" "ours" "reference" "ratio" "goal" ""
    printf "$fmt" "-------" "----" "---------" "-----" "----" ""
    local r
    for r in "${rows[@]}"; do
        IFS='|' read -r a b c d e f <<<"$r"
        printf "$fmt" "$a" "$b" "$c" "$d" "$e" "$f"
    done
    echo
    echo "ratio: our time / reference time for the same bytes (below 1.00: we are faster);"
    echo "       for counts, our count / the reference's count. Times are the fastest of"
    echo "       $rounds interleaved rounds (see the README)."
}

# ---------------------------------------------------------------------------------------
# 1. MD5: md5_update and md5_final over 4 MiB and 64 MiB beside md5sum of the same bytes.

md5_section() {
    echo "MD5 ..."
    local mib=1048576
    "$bin/make_image" random $((4 * mib)) 0x4d443521 "$data/md5_4m"
    "$bin/make_image" random $((8 * mib)) 0x4d443521 "$data/md5_8m"
    "$bin/make_image" random $((64 * mib)) 0x4d443521 "$data/md5_64m"
    : >"$data/empty"

    # The digests must agree before any speed counts.
    local f
    for f in md5_4m md5_64m empty; do
        if [ "$("$bin/md5_file" "$data/$f" | cut -d' ' -f1)" != "$(md5sum "$data/$f" | cut -d' ' -f1)" ]; then
            row "md5 of $f" "DIGEST DIFFERS" "md5sum" "-" "same digest" "MISSED"
            return
        fi
    done

    # In-process figures from Google Benchmark and whole-program figures from bench_compare,
    # taken in turns so that both see the same load.
    : >"$data/md5_bench.csv"
    : >"$data/md5_compare.txt"
    local turn
    for turn in 1 2 3; do
        "$bin/md5_bench" --benchmark_filter=digest_whole_buffer --benchmark_repetitions="$rounds" \
            --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null >>"$data/md5_bench.csv"
        "$bin/bench_compare" "$rounds" >>"$data/md5_compare.txt" <<EOF
md5sum_empty|$data/out_md5|md5sum $data/empty
md5sum_4m|$data/out_md5|md5sum $data/md5_4m
md5sum_64m|$data/out_md5|md5sum $data/md5_64m
md5_file_empty|$data/out_md5|$bin/md5_file $data/empty
md5_file_4m|$data/out_md5|$bin/md5_file $data/md5_4m
md5_file_64m|$data/out_md5|$bin/md5_file $data/md5_64m
EOF
    done

    local start ours theirs size name
    start=$(awk '$1 == "md5sum_empty" { print $2 }' "$data/md5_compare.txt" | smallest)
    for size in 4 64; do
        ours=$(awk -F, -v n="\"digest_whole_buffer/$((size * mib))_min\"" '$1 == n { print $3 / 1000 }' \
            "$data/md5_bench.csv" | smallest)
        theirs=$(awk -v n="md5sum_${size}m" '$1 == n { print $2 }' "$data/md5_compare.txt" | smallest)
        theirs=$(calc "%.6f" "$theirs - $start")
        local r
        r=$(calc "%.2f" "$ours / $theirs")
        row "md5 $size MiB: md5_update+md5_final" "$(mib_per_s $((size * mib)) "$ours")" \
            "md5sum $(mib_per_s $((size * mib)) "$theirs")" "$r" "<= 1.05" "$(verdict "$r" "<=" 1.053)"
    done
    # The same as whole programs: read the file, digest it, print it.
    for size in 4 64; do
        ours=$(awk -v n="md5_file_${size}m" '$1 == n { print $2 }' "$data/md5_compare.txt" | smallest)
        theirs=$(awk -v n="md5sum_${size}m" '$1 == n { print $2 }' "$data/md5_compare.txt" | smallest)
        row "md5 $size MiB file, whole program" "$(ms "$ours")" "md5sum $(ms "$theirs")" \
            "$(calc "%.2f" "$ours / $theirs")" "(information)" ""
    done
}

# ---------------------------------------------------------------------------------------
# 4. Counts that do not depend on the machine's load.

# Instructions that callgrind counts for one command.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.out" "$@" 2>&1 >/dev/null |
        awk '/Collected :/ { print $NF }'
}

md5_instructions_section() {
    echo "MD5 instruction counts (callgrind) ..."
    # The difference between 8 MiB and 4 MiB leaves out start-up and everything else that
    # does not grow with the message.
    local per_byte_ours per_byte_theirs
    per_byte_ours=$(calc "%.2f" "($(instructions "$bin/md5_file" "$data/md5_8m") - $(instructions "$bin/md5_file" "$data/md5_4m")) / 4194304")
    per_byte_theirs=$(calc "%.2f" "($(instructions md5sum "$data/md5_8m") - $(instructions md5sum "$data/md5_4m")) / 4194304")
    row "md5 instructions per byte" "$per_byte_ours" "md5sum $per_byte_theirs" \
        "$(calc "%.2f" "$per_byte_ours / $per_byte_theirs")" "(information)" ""
}

syscalls_section() {
    echo "system calls per verified block (strace) ..."
    local blocks=64
    truncate -s $((blocks * 65536)) "$data/blocks.img"
    strace -f -c -o "$data/strace_blocks" "$bin/block_verify_file" "$data/blocks.img" "$blocks"
    strace -f -c -o "$data/strace_none" "$bin/block_verify_file" "$data/blocks.img" 0
    # calls per block of each system call that grows with the blocks
    local per_block
    # strace -c columns: % time, seconds, usecs/call, calls, [errors,] syscall
    per_block=$(awk -v n="$blocks" '
        $4 ~ /^[0-9]+$/ && $NF != "total" { if (FNR == NR) base[$NF] = $4; else grown[$NF] = $4 - base[$NF] }
        END { for (s in grown) if (grown[s] > 0) { d = grown[s] / n; total += d; out = out sep d " " s; sep = ", " }
              printf "%g %s", total, out }' "$data/strace_none" "$data/strace_blocks")
    row "system calls per verified 64 KiB block" "${per_block%% *}" "two opens, seeks, closes; one write, read" "-" "8" \
        "$(verdict "${per_block%% *}" "<=" 8)"
    row "  of which" "${per_block#* }" "" "" "" ""
}

arm_size_section() {
    echo "ARM build ..."
    local arm=$build/arm
    if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
        row "stripped ARM binary" "not built: no arm-linux-gnueabihf-g++" "" "" "" ""
        return
    fi
    cmake -S . -B "$arm" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" >/dev/null
    cmake --build "$arm" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd.arm" "$arm/src/quor_fwupd"
    local size
    size=$(stat -c %s "$data/quor_fwupd.arm")
    row "stripped ARM binary (quor_fwupd)" "$size bytes" "" "" "(information)" ""
}

md5_section
md5_instructions_section
syscalls_section
arm_size_section
print_table
