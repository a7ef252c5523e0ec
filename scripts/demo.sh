#!/usr/bin/env bash
# The main job on the simulated board: builds the updater and its tools, makes a sample
# packet (version record, a "linx" and an "rtfs" image, an erase, a compressed firmware
# image), asks the packet check what the board will do with it, and runs
#     quor_fwupd -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT
# on a board whose flash starts out holding old data. Then it shows what ended up in flash
# and in the board's /tmp.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh
need_packages cmake g++ util-linux mount >/dev/null || true

build=$PWD/build/demo
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel -DQUOR_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(jobs_count)" >/dev/null

out=$build/run
rm -rf "$out"
mkdir -p "$out/tmp"
mkpacket=$build/tools/mkpacket/quor_mkpacket
board=$build/tools/board/quor_board
updater=$build/src/quor_fwupd

# Sample payloads, made from the project's own files so that they look like firmware: an
# executable as the kernel, a tar of the sources as the root file system and the image.
cat "$updater" "$mkpacket" > "$out/linx.bin"
tar --sort=name --mtime=2026-01-01 --owner=0 --group=0 -cf "$out/rtfs.bin" src tools
tar --sort=name --mtime=2026-01-01 --owner=0 --group=0 -cf "$out/kvt.bin" src

# Old contents: flash full of a previous pattern, so the run visibly changes it.
(yes 'old firmware ' || true) | head -c $((3 * 1024 * 1024)) > "$out/flash1.img"
(yes 'old firmware ' || true) | head -c $((4 * 1024 * 1024)) > "$out/flash2.img"

"$mkpacket" -o "$out/sample.pTFT" --packet-version 3.01 --hardware 01:02:03:04 \
    --vers 3.01a \
    --image "linx:0xF0100000:$out/linx.bin" \
    --image "rtfs:0xF0400000:$out/rtfs.bin" \
    --erase 0xF0700000:0x20000 \
    --kvt-image "$out/kvt.bin" --kvt-fix-sum

# What the packet check expects of the run: each component's flash address and device
# beside the packet offset of its payload, which is what the updater itself prints.
echo "\$ quor_mkpacket --check sample.pTFT -list -kvt=/tmp/kvt.img -version=3.00c -exec_all"
"$mkpacket" --check "$out/sample.pTFT" -list -kvt=/tmp/kvt.img -version=3.00c -exec_all > "$out/check.txt" || true
sed "s|$out/||" "$out/check.txt"
echo

echo "\$ quor_fwupd -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT"
set +e
"$board" --workdir "$out" --flash1 flash1.img --flash2 flash2.img --tmp tmp --argv0 quor_fwupd \
    -- "$updater" -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT
rc=$?
set -e
echo "exit value: $rc"
echo

thousands() { sed ':a;s/\B[0-9]\{3\}\>/,&/;ta' <<<"$1"; }
range_md5() { dd if="$1" bs=1 skip="$2" count="$3" status=none iflag=skip_bytes,count_bytes 2>/dev/null | md5sum | cut -c1-32; }
# The packet offset of a component's payload, as the check (and the updater) give it.
packet_offset() { sed -n "s/^  programs mh\[[0-9]*\] $1: .*payload at packet offset //p" "$out/check.txt"; }

# check_image TAG FLASH DEVICE IMAGE OFFSET PAYLOAD
check_image() {
    local tag=$1 flash=$2 device=$3 image=$4 offset=$5 payload=$6 length verdict
    length=$(stat -c %s "$payload")
    if [ "$(range_md5 "$image" "$offset" "$length")" = "$(md5sum < "$payload" | cut -c1-32)" ]; then
        verdict="$(thousands "$length") bytes, equal to the payload"
    else
        verdict="DIFFERS from the payload"
    fi
    printf '%s at %s (%s +0x%06X), payload at packet offset %s: %s\n' "$tag" "$flash" "$device" "$offset" \
        "$(packet_offset "$tag")" "$verdict"
}

# check_erased FLASH DEVICE IMAGE OFFSET LENGTH
check_erased() {
    local flash=$1 device=$2 image=$3 offset=$4 length=$5 left
    left=$(dd if="$image" bs=1 skip="$offset" count="$length" status=none iflag=skip_bytes,count_bytes | tr -d '\377' | wc -c)
    if [ "$left" -eq 0 ]; then
        printf 'eras at %s (%s +0x%06X): %s bytes erased (all 0xFF)\n' "$flash" "$device" "$offset" "$(thousands "$length")"
    else
        printf 'eras at %s (%s +0x%06X): %s of %s bytes NOT erased\n' "$flash" "$device" "$offset" "$left" "$length"
    fi
}

echo "flash after the run:"
check_image linx 0xF0100000 /dev/mtdblock1 "$out/flash1.img" 0 "$out/linx.bin"
check_image rtfs 0xF0400000 /dev/mtdblock2 "$out/flash2.img" 0 "$out/rtfs.bin"
check_erased 0xF0700000 /dev/mtdblock2 "$out/flash2.img" $((0x300000)) $((0x20000))
echo
echo "files the run left in the board's /tmp:"
ls -l "$out/tmp"
if [ -f "$out/tmp/fwupd.result" ]; then
    echo "fwupd.result: $(od -An -tx1 "$out/tmp/fwupd.result" | tr -s ' ')"
fi

# Sum of a file's big-endian 32-bit words, modulo 2^32.
word_sum() { od -An -v -tu4 --endian=big "$1" | tr -s ' ' '\n' | awk 'NF { s = (s + $1) % 4294967296 } END { printf "%.0f\n", s }'; }

# --kvt-image puts 12 zero bytes in front of the image, which the updater drops from what it
# expands, so kvt.img is the image itself; --kvt-fix-sum adds zero bytes up to a whole word
# and then the word that makes the sum of all words 0.
if [ -f "$out/tmp/kvt.img" ]; then
    image_length=$(stat -c %s "$out/kvt.bin")
    padding=$(((4 - image_length % 4) % 4))
    written=$(stat -c %s "$out/tmp/kvt.img")
    same=no
    cmp -s -n "$image_length" "$out/tmp/kvt.img" "$out/kvt.bin" && same=yes
    fix="the 4-byte sum fix"
    [ "$padding" -eq 0 ] || fix="$padding zero bytes and the 4-byte sum fix"
    if [ "$same" = yes ] && [ "$written" -eq $((image_length + padding + 4)) ]; then
        echo "kvt.img: the $(thousands "$image_length") image bytes and $fix ($(thousands "$written") bytes);" \
            "its words sum to $(word_sum "$out/tmp/kvt.img")"
    else
        echo "kvt.img: $(thousands "$written") bytes, NOT the $(thousands "$image_length") image bytes and $fix"
    fi
fi
exit $rc
