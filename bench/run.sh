#!/usr/bin/env bash
# Builds the benchmarks and prints one table: the updater's work measured side by side, in
# this one run, with the tools a user would pick instead and with the floor for the same
# work, as ratios; then the counts that do not depend on the machine's load.
#
# usage: bench/run.sh [ROUNDS [PART...]]
#   ROUNDS: timed rounds per contender (default 5)
#   PART: md5 expansion programming instructions syscalls memory arm signed maker (default: all
#         of them, in this order; "counts" stands for instructions syscalls memory)
#
# Everything it writes stays under build/bench/. The updater itself runs only on the
# simulated board (tools/board/quor_board), never on this machine's /dev and /tmp.
# Benchmarks are not tests: nothing here fails on a missed goal; the table says so.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
source scripts/target_debs.sh

rounds=${1:-5}
shift || true
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(md5 expansion programming counts arm signed maker)
build=$PWD/build/bench
data=$build/data
bin=$build/bench
fwupd=$build/src/quor_fwupd
mkpacket=$build/tools/mkpacket/quor_mkpacket
board_command=tools/board/quor_board

need_packages cmake g++ libbenchmark-dev coreutils diffutils gzip zstd valgrind strace time \
    util-linux mount g++-arm-linux-gnueabihf binutils-arm-linux-gnueabihf libsodium-dev

echo "building in $build ..."
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_BENCH=ON -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(jobs_count)" >/dev/null
mkdir -p "$data" "$data/board_tmp"
rm -f "$data/fw16.ready"
mib=1048576

# Runs a command on the simulated board: the updater's /dev/mtdblock1 and /dev/mtdblock2
# are the images under $data, its /tmp is $data/board_tmp.
on_board() {
    "$board_command" --flash1 "$data/flash1.img" --flash2 "$data/flash2.img" --tmp "$data/board_tmp" \
        --workdir "$data" -- "$@"
}

# A row for a measurement that the board could not run (its own message is above).
board_failed() { row "$1" "not measured: the board or the run failed" "" "-" "" "MISSED"; }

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
fastest() { awk -v n="$1" '$1 == n { print $2 }' "$2" | sort -g | head -1; }
# the smallest value over several measurements
smallest() { sort -g | head -1; }

print_table() {
    local fmt="%-44s %-22s %-30s %-8s %-16s %s\n"
    echo
    printf "$fmt" "measure" "ours" "reference" "ratio" "goal" "verdict"
    printf "$fmt" "-------" "----" "---------" "-----" "----" "-------"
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
# 2. Expansion: -kvt= on a 16 MiB firmware-like image beside gzip -dc and zstd -dc of the
#    same image into a file, and beside cp of the expanded image (the floor).

percent_of() { echo $(( $(stat -c %s "$1") * 100 / $2 ))%; }

# The 16 MiB firmware-like image, its packet and its gzip and zstd files, made once per run.
prepare_expansion_image() {
    [ ! -f "$data/fw16.ready" ] || return 0
    echo "expansion: preparing a 16 MiB firmware-like image and its packet ..."
    "$bin/make_image" firmware $((16 * mib)) 0x51f3 "$data/fw16.img"
    "$mkpacket" -o "$data/fw16.pTFT" --kvt-image "$data/fw16.img" >/dev/null
    gzip -c "$data/fw16.img" >"$data/fw16.gz"
    zstd -q -f -c "$data/fw16.img" >"$data/fw16.zst"
    : >"$data/fw16.ready"
}

expansion_section() {
    prepare_expansion_image
    local image=$data/fw16.img size=$((16 * mib))

    echo "expansion: timing on the board ..."
    : >"$data/expansion.txt"
    : >"$data/lz77_bench.csv"
    local turn
    for turn in 1 2 3; do
        on_board "$bin/bench_compare" "$rounds" >>"$data/expansion.txt" <<EOF || { board_failed "expand 16 MiB"; return; }
quor_fwupd|$data/out_kvt.txt $data/kvt.img|$fwupd -kvt=$data/kvt.img $data/fw16.pTFT
gzip|$data/gz.img|gzip -dc $data/fw16.gz
zstd|$data/zst.img|zstd -q -dc $data/fw16.zst
cp|$data/out_cp.txt $data/cp.img|cp $image $data/cp.img
EOF
        "$bin/lz77_bench" --benchmark_repetitions="$rounds" --benchmark_report_aggregates_only=true \
            --benchmark_format=csv 2>/dev/null >>"$data/lz77_bench.csv"
    done
    local f
    for f in kvt gz zst cp; do
        if ! cmp -s "$image" "$data/$f.img"; then
            row "expansion 16 MiB" "$f.img DIFFERS" "" "-" "same image" "MISSED"
            return
        fi
    done
    local ours theirs r
    ours=$(fastest quor_fwupd "$data/expansion.txt")
    theirs=$(fastest gzip "$data/expansion.txt")
    r=$(calc "%.2f" "$ours / $theirs")
    row "expand 16 MiB: -kvt= (packet $(percent_of "$data/fw16.pTFT" "$size"))" "$(mib_per_s "$size" "$ours")" \
        "gzip -dc $(mib_per_s "$size" "$theirs") ($(percent_of "$data/fw16.gz" "$size"))" "$r" "<= 0.70" \
        "$(verdict "$r" "<=" 0.70)"
    theirs=$(fastest zstd "$data/expansion.txt")
    row "  beside zstd -dc" "" "zstd -dc $(mib_per_s "$size" "$theirs") ($(percent_of "$data/fw16.zst" "$size"))" \
        "$(calc "%.2f" "$ours / $theirs")" "(information)" ""
    theirs=$(fastest cp "$data/expansion.txt")
    row "  beside the floor: cp of the image" "" "cp $(mib_per_s "$size" "$theirs")" \
        "$(calc "%.2f" "$ours / $theirs")" "(information)" ""
    theirs=$(awk -F, '$1 == "\"expand_firmware_image_min\"" { print $3 / 1000 }' "$data/lz77_bench.csv" | smallest)
    row "  lz77_expand alone (Google Benchmark)" "$(mib_per_s "$size" "$theirs")" "" "" "(information)" ""
}

# ---------------------------------------------------------------------------------------
# 3. Programming: -exec_all of a full 3 MiB + 4 MiB packet on the board beside the floor
#    for the same work: md5sum of the payloads, dd of them with conv=notrunc, cmp to read
#    them back.

# True when the board's flash holds the full packet's images after the runs; else a row
# named $1 says so.
full_packet_programmed() {
    cmp -s "$data/linx.bin" "$data/flash1.img" && cmp -s "$data/rtfs.bin" "$data/flash2.img" && return 0
    row "$1" "FLASH DIFFERS" "" "-" "same flash" "MISSED"
    return 1
}

programming_section() {
    echo "programming: preparing a 3 MiB + 4 MiB packet ..."
    "$bin/make_image" firmware $((3 * mib)) 0x3a11 "$data/linx.bin"
    "$bin/make_image" firmware $((4 * mib)) 0x4b22 "$data/rtfs.bin"
    "$mkpacket" -o "$data/full.pTFT" --image "linx:0xF0100000:$data/linx.bin" \
        --image "rtfs:0xF0400000:$data/rtfs.bin" >/dev/null
    local image
    for image in flash1 floor1; do "$bin/make_image" erased $((3 * mib)) 0 "$data/$image.img"; done
    for image in flash2 floor2; do "$bin/make_image" erased $((4 * mib)) 0 "$data/$image.img"; done

    echo "programming: timing on the board ..."
    local dd_options="bs=64K conv=notrunc status=none"
    on_board "$bin/bench_compare" "$rounds" >"$data/programming.txt" <<EOF || { board_failed "program 3 MiB + 4 MiB"; return; }
quor_fwupd|$data/out_exec.txt|$fwupd -exec_all $data/full.pTFT
floor|$data/out_floor.txt|md5sum $data/linx.bin $data/rtfs.bin|dd if=$data/linx.bin of=$data/floor1.img $dd_options|dd if=$data/rtfs.bin of=$data/floor2.img $dd_options|cmp $data/linx.bin $data/floor1.img|cmp $data/rtfs.bin $data/floor2.img
EOF
    full_packet_programmed "program 3 MiB + 4 MiB" || return
    local ours floor r
    ours=$(fastest quor_fwupd "$data/programming.txt")
    floor=$(fastest floor "$data/programming.txt")
    r=$(calc "%.2f" "$ours / $floor")
    row "program 3 MiB + 4 MiB: -exec_all" "$(ms "$ours")" "md5sum+dd+cmp $(ms "$floor")" "$r" "<= 1.20" \
        "$(verdict "$r" "<=" 1.2)"
}

# ---------------------------------------------------------------------------------------
# 4. Counts that do not depend on the machine's load.

# Instructions that callgrind counts for one command.
instructions() {
    valgrind --tool=callgrind --callgrind-out-file="$data/callgrind.out" "$@" 2>&1 >/dev/null |
        awk '/Collected :/ { print $NF }'
}

# The total of a callgrind profile.
total_instructions() { awk '/^summary:/ { print $2 }' "$1"; }

# Instructions of a function and of everything it calls, summed over the calls made to it in
# a callgrind profile (the cost line after each "calls=" line is the call's inclusive cost).
inclusive_instructions() {
    awk -v want="$2" '
        /^c?fn=\(/ {
            id = $0; sub(/^c?fn=/, "", id); name = id
            sub(/\).*/, ")", id); sub(/^\([0-9]+\) ?/, "", name)
            if (name != "") names[id] = name
            if ($0 ~ /^cfn=/) callee = names[id]
            next
        }
        /^calls=/ { in_call = 1; next }
        in_call { if (index(callee, want "(") == 1) total += $2; in_call = 0 }
        END { print total + 0 }' "$1"
}

md5_instructions_section() {
    echo "MD5 instruction counts (callgrind) ..."
    "$bin/make_image" random $((4 * mib)) 0x4d443521 "$data/md5_4m"
    "$bin/make_image" random $((8 * mib)) 0x4d443521 "$data/md5_8m"
    # The difference between 8 MiB and 4 MiB leaves out start-up and everything else that
    # does not grow with the message.
    local ours theirs
    ours=$(calc "%.2f" "($(instructions "$bin/md5_file" "$data/md5_8m") - $(instructions "$bin/md5_file" "$data/md5_4m")) / (4 * $mib)")
    theirs=$(calc "%.2f" "($(instructions md5sum "$data/md5_8m") - $(instructions md5sum "$data/md5_4m")) / (4 * $mib)")
    row "md5 instructions per byte" "$ours" "md5sum $theirs" "$(calc "%.2f" "$ours / $theirs")" "(information)" ""
}

expansion_instructions_section() {
    echo "expansion instruction counts (callgrind) ..."
    # Two firmware-like images of 4 and 8 MiB; the difference is per expanded byte.
    local size
    for size in 4 8; do
        "$bin/make_image" firmware $((size * mib)) 0x51f3 "$data/fw${size}.img"
        "$mkpacket" -o "$data/fw${size}.pTFT" --kvt-image "$data/fw${size}.img" >/dev/null
        gzip -c "$data/fw${size}.img" >"$data/fw${size}.gz"
        zstd -q -f -c "$data/fw${size}.img" >"$data/fw${size}.zst"
    done
    local ours gz zst
    ours=$(calc "%.2f" "($(instructions "$bin/lz_expand_file" "$data/fw8.pTFT" "$data/lz8.img") - $(instructions "$bin/lz_expand_file" "$data/fw4.pTFT" "$data/lz4.img")) / (4 * $mib)")
    gz=$(calc "%.2f" "($(instructions gzip -dc "$data/fw8.gz") - $(instructions gzip -dc "$data/fw4.gz")) / (4 * $mib)")
    zst=$(calc "%.2f" "($(instructions zstd -q -dc "$data/fw8.zst") - $(instructions zstd -q -dc "$data/fw4.zst")) / (4 * $mib)")
    row "expansion instructions per expanded byte" "$ours" "gzip -dc $gz" "$(calc "%.2f" "$ours / $gz")" "(information)" ""
    row "  beside zstd -dc" "" "zstd -dc $zst" "$(calc "%.2f" "$ours / $zst")" "(information)" ""

    # The whole -kvt= run of the 16 MiB image on the board, start-up and all, and the share of
    # each of the expander's three functions: inclusive counts, summed over the calls made to
    # each (0 for a function that the run never calls).
    prepare_expansion_image
    local size=$((16 * mib)) whole
    on_board valgrind --tool=callgrind --callgrind-out-file="$data/callgrind_kvt.out" \
        "$fwupd" -kvt="$data/kvt_cg.img" "$data/fw16.pTFT" >/dev/null 2>&1 ||
        { board_failed "expansion instructions, whole -kvt= run"; return; }
    if ! cmp -s "$data/fw16.img" "$data/kvt_cg.img"; then
        row "expansion instructions, whole -kvt= run" "kvt_cg.img DIFFERS" "" "-" "same image" "MISSED"
        return
    fi
    whole=$(calc "%.2f" "$(total_instructions "$data/callgrind_kvt.out") / $size")
    gz=$(calc "%.2f" "$(instructions gzip -dc "$data/fw16.gz") / $size")
    zst=$(calc "%.2f" "$(instructions zstd -q -dc "$data/fw16.zst") / $size")
    row "  whole -kvt= run of 16 MiB, per byte" "$whole" "gzip -dc $gz" "$(calc "%.2f" "$whole / $gz")" "<= 25" \
        "$(verdict "$whole" "<=" 25)"
    row "  beside zstd -dc, whole run" "" "zstd -dc $zst" "$(calc "%.2f" "$whole / $zst")" "(information)" ""
    local fn
    for fn in lz77_expand input_bits output_byte; do
        row "    $fn, inclusive, per byte" \
            "$(calc "%.2f" "$(inclusive_instructions "$data/callgrind_kvt.out" "$fn") / $size")" "" "" "(information)" ""
    done
}

# "n name, n name, ..." of the system calls that strace -c counted more often in its second
# file than in its first, divided by the given number; first word: the sum of them.
calls_grown_per() {
    # strace -c columns: % time, seconds, usecs/call, calls, [errors,] syscall
    awk -v n="$3" '
        $4 ~ /^[0-9]+$/ && $NF != "total" { if (FNR == NR) base[$NF] = $4; else grown[$NF] = $4 - base[$NF] }
        END { for (s in grown) if (grown[s] > 0) { d = grown[s] / n; total += d; out = out sep sprintf("%.2f", d) " " s; sep = ", " }
              printf "%.2f %s", total, out }' "$1" "$2"
}

syscalls_section() {
    echo "system calls per verified block (strace) ..."
    local blocks=64 per_block
    truncate -s $((blocks * 65536)) "$data/blocks.img"
    strace -f -c -o "$data/strace_blocks.txt" "$bin/block_verify_file" "$data/blocks.img" "$blocks"
    strace -f -c -o "$data/strace_none.txt" "$bin/block_verify_file" "$data/blocks.img" 0
    per_block=$(calls_grown_per "$data/strace_none.txt" "$data/strace_blocks.txt" "$blocks")
    row "system calls per verified 64 KiB block" "${per_block%% *}" "mtd_block_write_verify" "-" "8" \
        "$(verdict "${per_block%% *}" "<=" 8)"
    row "  of which" "${per_block#* }" "" "" "" ""

    # The whole -exec_all run on the board beside a run that selects nothing: every system
    # call that the programming adds, per verified block. Each component of n blocks
    # verifies n + 1 (its first block twice: cleared, then written last).
    if [ ! -f "$data/full.pTFT" ]; then programming_section >/dev/null; fi
    on_board strace -f -c -o "$data/strace_exec_all.txt" "$fwupd" -exec_all "$data/full.pTFT" >/dev/null &&
        on_board strace -f -c -o "$data/strace_exec_none.txt" "$fwupd" -exec=none "$data/full.pTFT" >/dev/null ||
        { board_failed "  -exec_all on the board"; return; }
    local verified=$(( (3 * mib / 65536 + 1) + (4 * mib / 65536 + 1) ))
    per_block=$(calls_grown_per "$data/strace_exec_none.txt" "$data/strace_exec_all.txt" "$verified")
    row "  -exec_all on the board, per verified block" "${per_block%% *}" "" "" "(information)" ""
    row "  of which" "${per_block#* }" "" "" "" ""
}

# Peak resident sets, in KiB, of the updater on the board: one line per round, the run with
# -exec_all and the run with -exec=none of the same packet.
peak_pairs() {
    local round options
    for round in $(seq "$rounds"); do
        for options in -exec_all -exec=none; do
            on_board /usr/bin/time -f "%M" -o "$data/memory.txt" "$fwupd" "$options" "$1" >/dev/null || return 1
            cat "$data/memory.txt"
        done | paste -sd' '
    done
}

memory_section() {
    echo "peak resident memory (time) ..."
    "$bin/make_image" firmware $((4 * mib)) 0x4b22 "$data/rtfs.bin"
    "$mkpacket" -o "$data/one4m.pTFT" --image "rtfs:0xF0400000:$data/rtfs.bin" >/dev/null
    "$bin/make_image" erased $((3 * mib)) 0 "$data/flash1.img"
    "$bin/make_image" erased $((4 * mib)) 0 "$data/flash2.img"
    peak_pairs "$data/one4m.pTFT" >"$data/memory_pairs.txt" || { board_failed "peak resident memory"; return; }
    # Identical runs differ by up to 300 KiB in the shared library pages they happen to map, so
    # what programming adds is the median of the rounds' differences; the goal is for that:
    # the payload and at most 256 KiB more.
    local peak idle added goal=$((4 * 1024 + 256))
    peak=$(awk '{ print $1 }' "$data/memory_pairs.txt" | smallest)
    idle=$(awk '{ print $2 }' "$data/memory_pairs.txt" | smallest)
    added=$(awk '{ print $1 - $2 }' "$data/memory_pairs.txt" | sort -g |
        awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }')
    row "peak resident memory, one 4 MiB component" "$peak KiB" "-exec=none of it: $idle KiB" \
        "$(calc "%.2f" "$peak / $idle")" "(information)" ""
    row "  above the run that programs nothing" "$added KiB" "" "" "<= $goal KiB" \
        "$(verdict "$added" "<=" "$goal")"
}

arm_size_section() {
    echo "ARM build ..."
    local arm=$build/arm
    if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
        row "stripped ARM binary" "not built: no arm-linux-gnueabihf-g++" "" "" "" ""
        return
    fi
    # The build that the README's Building section ships: MinSizeRel.
    cmake -S . -B "$arm" -DCMAKE_BUILD_TYPE=MinSizeRel -DQUOR_BUILD_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" >/dev/null
    cmake --build "$arm" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd.arm" "$arm/src/quor_fwupd"
    local size
    size=$(stat -c %s "$data/quor_fwupd.arm")
    row "stripped ARM binary (quor_fwupd, MinSizeRel)" "$size bytes" "" "" "< 20480 bytes" \
        "$(verdict "$size" "<" 20480)"
}

# ---------------------------------------------------------------------------------------
# 5. The signed build: what checking the signature costs a full -exec_all, beside the
#    unsigned updater on the same signed packet, and the size of the ARM binary it makes.

signed_section() {
    echo "signed: building the signed updater ..."
    local keys=$build/signed-keys signed=$build/signed
    if [ ! -f "$keys/bench.pub" ]; then
        mkdir -p "$keys"
        "$mkpacket" --gen-key "$keys/bench" || { row "signed -exec_all" "not measured: no signing tools" "" "-" "" "MISSED"; return; }
    fi
    cmake -S . -B "$signed" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_TESTS=OFF \
        -DQUOR_TRUSTED_KEYS="$keys/bench.pub" >/dev/null
    cmake --build "$signed" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    if [ ! -f "$data/linx.bin" ]; then programming_section >/dev/null; fi
    "$mkpacket" -o "$data/full-signed.pTFT" --image "linx:0xF0100000:$data/linx.bin" \
        --image "rtfs:0xF0400000:$data/rtfs.bin" --sign "$keys/bench.key" >/dev/null

    echo "signed: timing on the board ..."
    on_board "$bin/bench_compare" "$rounds" >"$data/signed.txt" <<EOF || { board_failed "signed -exec_all"; return; }
signed|$data/out_signed.txt|$signed/src/quor_fwupd -exec_all $data/full-signed.pTFT
unsigned|$data/out_unsigned.txt|$fwupd -exec_all $data/full-signed.pTFT
EOF
    full_packet_programmed "signed -exec_all" || return
    local ours reference r
    ours=$(fastest signed "$data/signed.txt")
    reference=$(fastest unsigned "$data/signed.txt")
    r=$(calc "%.2f" "$ours / $reference")
    row "signed 3 MiB + 4 MiB: -exec_all" "$(ms "$ours")" "unsigned updater $(ms "$reference")" "$r" "<= 1.10" \
        "$(verdict "$r" "<=" 1.1)"

    local arm=$build/arm-signed sodium=$build/arm-signed/sodium
    if ! command -v arm-linux-gnueabihf-g++ >/dev/null ||
        ! target_debs_download armhf "$PWD/build/target-apt/armhf" "$PWD/build/target-debs/armhf" libsodium-dev; then
        row "stripped ARM binary, signed" "not built: no ARM toolchain or libsodium-dev:armhf" "" "" "" ""
        return
    fi
    if [ ! -f "$sodium/.unpacked" ]; then
        mkdir -p "$sodium"
        dpkg-deb -x "$(ls build/target-debs/armhf/libsodium-dev_*_armhf.deb | tail -n1)" "$sodium" && : > "$sodium/.unpacked"
    fi
    cmake -S . -B "$arm" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUOR_BUILD_TESTS=OFF \
        -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/arm-linux-gnueabihf.cmake" \
        -DQUOR_TRUSTED_KEYS="$keys/bench.pub" -DQUOR_SODIUM_ROOT="$sodium" >/dev/null
    cmake --build "$arm" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd-signed.arm" "$arm/src/quor_fwupd"
    row "stripped ARM binary, signed" "$(stat -c %s "$data/quor_fwupd-signed.arm") bytes" "" "" "(information)" ""
}

# ---------------------------------------------------------------------------------------
# 6. The board maker's builds: what checking the whole packet before acting costs a full
#    -exec_all, beside the default updater; the peak memory of each build on that packet;
#    and the stripped ARM sizes of a hardware-only and a check-first build beside the
#    default build's.

# maker_updater NAME TOOLCHAIN BUILD_TYPE OPTIONS...: builds the updater in $build/maker-NAME
# and prints its path.
maker_updater() {
    local dir=$build/maker-$1 toolchain=$2 type=$3
    shift 3
    local cross=()
    [ -z "$toolchain" ] || cross=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchains/$toolchain.cmake")
    cmake -S . -B "$dir" "${cross[@]}" -DCMAKE_BUILD_TYPE="$type" -DQUOR_BUILD_TESTS=OFF "$@" >/dev/null &&
        cmake --build "$dir" -j "$(jobs_count)" --target quor_fwupd >/dev/null && echo "$dir/src/quor_fwupd"
}

# The median peak resident set, in KiB, of -exec_all of a packet by an updater on the board.
peak_of() {
    local round
    for round in $(seq "$rounds"); do
        on_board /usr/bin/time -f "%M" -o "$data/memory.txt" "$1" -exec_all "$2" >/dev/null || return 1
        cat "$data/memory.txt"
    done | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

maker_section() {
    echo "maker: building the board maker's updaters ..."
    local first hardware
    # The full packet's hardware bytes are 00:00:00:00, which this hardware list names.
    first=$(maker_updater check-first "" RelWithDebInfo -DQUOR_CHECK_FIRST=ON) &&
        hardware=$(maker_updater hardware "" RelWithDebInfo -DQUOR_BOARD_HARDWARE=00:00:00:00) ||
        { row "check-first -exec_all" "not measured: the build failed" "" "-" "" "MISSED"; return; }
    if [ ! -f "$data/full.pTFT" ]; then programming_section >/dev/null; fi

    echo "maker: timing on the board ..."
    on_board "$bin/bench_compare" "$rounds" >"$data/maker.txt" <<CONTENDERS || { board_failed "check-first -exec_all"; return; }
default|$data/out_default.txt|$fwupd -exec_all $data/full.pTFT
check_first|$data/out_check_first.txt|$first -exec_all $data/full.pTFT
CONTENDERS
    full_packet_programmed "check-first -exec_all" || return

    echo "maker: peak memory on the board ..."
    local peak_default peak_first peak_hardware ours reference r
    peak_default=$(peak_of "$fwupd" "$data/full.pTFT") && peak_first=$(peak_of "$first" "$data/full.pTFT") &&
        peak_hardware=$(peak_of "$hardware" "$data/full.pTFT") || { board_failed "peak memory, -exec_all"; return; }
    ours=$(fastest check_first "$data/maker.txt")
    reference=$(fastest default "$data/maker.txt")
    r=$(calc "%.2f" "$ours / $reference")
    row "check-first 3 MiB + 4 MiB: -exec_all" "$(ms "$ours"), $peak_first KiB" \
        "default $(ms "$reference"), $peak_default KiB" "$r" "<= 1.10" "$(verdict "$r" "<=" 1.1)"
    row "  peak memory of -exec_all, default build" "$peak_default KiB" "" "" "(information)" ""
    row "  hardware list only" "$peak_hardware KiB" "" "" "(information)" ""
    row "  check first" "$peak_first KiB" "" "" "(information)" ""
    # The signed part made these.
    if [ -x "$build/signed/src/quor_fwupd" ] && [ -f "$data/full-signed.pTFT" ]; then
        row "  signed, which checks first" \
            "$(peak_of "$build/signed/src/quor_fwupd" "$data/full-signed.pTFT") KiB" "" "" "(information)" ""
    fi

    if ! command -v arm-linux-gnueabihf-g++ >/dev/null; then
        row "stripped ARM binaries of the maker's builds" "not built: no arm-linux-gnueabihf-g++" "" "" "" ""
        return
    fi
    echo "maker: ARM builds ..."
    local default_arm hardware_arm first_arm size default_size
    default_arm=$(maker_updater arm-default arm-linux-gnueabihf MinSizeRel) &&
        hardware_arm=$(maker_updater arm-hardware arm-linux-gnueabihf MinSizeRel -DQUOR_BOARD_HARDWARE=01:02:03:04) &&
        first_arm=$(maker_updater arm-check-first arm-linux-gnueabihf MinSizeRel -DQUOR_CHECK_FIRST=ON) ||
        { row "stripped ARM binaries of the maker's builds" "not built: the build failed" "" "" "" "MISSED"; return; }
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd-default.arm" "$default_arm"
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd-hardware.arm" "$hardware_arm"
    arm-linux-gnueabihf-strip -o "$data/quor_fwupd-check-first.arm" "$first_arm"
    default_size=$(stat -c %s "$data/quor_fwupd-default.arm")
    size=$(stat -c %s "$data/quor_fwupd-hardware.arm")
    row "stripped ARM binary, hardware list only" "$size bytes" "default $default_size bytes" \
        "$(calc "%.2f" "$size / $default_size")" "< 20480 bytes" "$(verdict "$size" "<" 20480)"
    size=$(stat -c %s "$data/quor_fwupd-check-first.arm")
    row "stripped ARM binary, check first" "$size bytes" "default $default_size bytes" \
        "$(calc "%.2f" "$size / $default_size")" "< 24576 bytes" "$(verdict "$size" "<" 24576)"
}

for part in "${parts[@]}"; do
    case $part in
        md5) md5_section ;;
        expansion) expansion_section ;;
        programming) programming_section ;;
        counts) md5_instructions_section; expansion_instructions_section; syscalls_section; memory_section ;;
        instructions) md5_instructions_section; expansion_instructions_section ;;
        syscalls) syscalls_section ;;
        memory) memory_section ;;
        arm) arm_size_section ;;
        signed) signed_section ;;
        maker) maker_section ;;
        *) echo "unknown part '$part' (see the usage at the top of $0)" >&2; exit 2 ;;
    esac
done
print_table
