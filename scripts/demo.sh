#!/usr/bin/env bash
# The main job on the simulated board: builds the updater and its tools, makes a sample
# packet (version record, a "linx" and an "rtfs" image, an erase, a compressed firmware
# image), and runs
#     quor_fwupd -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT
# on a board whose flash starts out holding old data. Then it shows what ended up in flash.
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

"$mkpacket" -o "$out/sample.pTFT" --version 3.01 --hardware 01:02:03:04 \
    --vers 3.01a \
    --image "linx:0xF0100000:$out/linx.bin" \
    --image "rtfs:0xF0400000:$out/rtfs.bin" \
    --erase 0xF0700000:0x20000 \
    --kvt-image "$out/kvt.bin" --kvt-fix-sum

echo "\$ quor_fwupd -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT"
set +e
"$board" --workdir "$out" --flash1 flash1.img --flash2 flash2.img --tmp tmp --argv0 quor_fwupd \
    -- "$updater" -list -kvt=/tmp/kvt.img -version=3.00c -exec_all sample.pTFT
rc=$?
set -e
echo "exit value: $rc"
echo

# What ended up in flash, range by range.
range_md5() { dd if="$1" bs=1 skip="$2" count="$3" status=none iflag=skip_bytes,count_bytes 2>/dev/null | md5sum | cut -c1-32; }
check() {
    local label=$1 image=$2 offset=$3 expect_file=$4 length got want
    length=$(stat -c %s "$expect_file")
    got=$(range_md5 "$image" "$offset" "$length")
    want=$(md5sum < "$expect_file" | cut -c1-32)
    printf '%-44s %s\n' "$label ($length bytes)" "$([ "$got" = "$want" ] && echo "matches the payload" || echo "DIFFERS")"
}
echo "flash after the run:"
check "linx at 0xF0100000 (/dev/mtdblock1 +0)" "$out/flash1.img" 0 "$out/linx.bin"
check "rtfs at 0xF0400000 (/dev/mtdblock2 +0)" "$out/flash2.img" 0 "$out/rtfs.bin"
head -c $((0x20000)) /dev/zero | tr '\0' '\377' > "$out/erased.bin"
check "eras at 0xF0700000 (/dev/mtdblock2 +3 MiB)" "$out/flash2.img" $((0x300000)) "$out/erased.bin"
echo
echo "files the run left in the board's /tmp:"
ls -l "$out/tmp"
if [ -f "$out/tmp/fwupd.result" ]; then
    echo "fwupd.result: $(od -An -tx1 "$out/tmp/fwupd.result" | tr -s ' ')"
fi
if [ -f "$out/tmp/kvt.img" ]; then
    echo "kvt.img starts like the image: $(cmp -s -n "$(stat -c %s "$out/kvt.bin")" "$out/tmp/kvt.img" "$out/kvt.bin" && echo yes || echo no)"
fi
exit $rc
