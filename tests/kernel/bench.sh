#!/usr/bin/env bash
# Runs the cross-built updater on the board's own kernel under full-system emulation.
#
# Boots Debian's armmp kernel in qemu-system-arm -M virt with an initramfs made here: a
# static busybox, nandsim with mtd1 of 3 MiB and mtd2 of 4 MiB behind real mtdblock
# devices, the stand-in core driver, the ARM quor_fwupd with the C library, packets made
# by quor_mkpacket, the expected records, and the guest script (guest_init.sh). The guest
# runs the scenarios, prints one "kbench:" line per result and powers itself off; this
# script reads those lines from the serial console.
#
# Exit 0 when every scenario passed, 77 when the bench cannot run here (the reason is
# printed), anything else on a failure (the console log is shown).
#
# Everything downloaded or built lives under $QUOR_KERNEL_BUILD (default build/kernel);
# the downloaded packages are kept there, so a rerun needs no network. The armhf packages
# come through an armhf package index of its own (scripts/target_debs.sh); the machine's
# dpkg never learns the architecture.
# QUOR_KERNEL_UPDATER names an ARM quor_fwupd to test instead of building one;
# QUOR_KERNEL_TIMEOUT the seconds the guest may take (default 300).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/../.." && pwd)
cd "$repo"
source scripts/lib.sh
source scripts/target_debs.sh
source "$here/expect.sh"

out=${QUOR_KERNEL_BUILD:-$repo/build/kernel}
guest_timeout=${QUOR_KERNEL_TIMEOUT:-300}
mkdir -p "$out"

fail() { echo "target-kernel bench FAILED: $*" >&2; exit 1; }

host_packages() {
    leg_packages qemu-system-arm linux-kbuild-6.1 cpio gzip openssl make cmake \
        gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf gcc-12-arm-linux-gnueabihf g++ libsodium-dev
}

apt_state=$out/apt-armhf

# The kernel that Debian's linux-image-armmp for armhf currently depends on, e.g. 6.1.0-59.
kernel_abi() {
    target_apt armhf "$apt_state" apt-cache depends linux-image-armmp 2>/dev/null |
        sed -n 's/^ *Depends: linux-image-\(.*\)-armmp$/\1/p' | head -n1
}

# The armhf package index, only when it is not there yet.
armhf_lists() {
    [ -n "$(kernel_abi)" ] && return 0
    target_apt_update armhf "$apt_state" || return 1
    [ -n "$(kernel_abi)" ]
}

# Downloads (never installs) the armhf kernel, its headers and busybox into $out/debs.
fetch_packages() {
    local debs=$out/debs
    mkdir -p "$debs"
    if ! armhf_lists; then
        abi=$(ls "$debs" 2>/dev/null | sed -n 's/^linux-image-\(.*\)-armmp_.*_armhf\.deb$/\1/p' | sort -V | tail -n1)
        [ -n "$abi" ] || skip_leg "no armhf package lists and no cached kernel packages"
        echo "using the cached kernel $abi (no armhf package lists)"
        return 0
    fi
    abi=$(kernel_abi)
    local wanted=(linux-image-$abi-armmp linux-headers-$abi-armmp linux-headers-$abi-common busybox-static
                  libsodium-dev)
    target_debs_download armhf "$apt_state" "$debs" "${wanted[@]}" || skip_leg "cannot download ${wanted[*]}"
    local name
    for name in "${wanted[@]}"; do
        ls "$debs/${name}_"*.deb >/dev/null 2>&1 || fail "$name was not downloaded"
    done
}

# Unpacks the packages once per kernel version into $out/root-<version>.
unpack_packages() {
    root=$out/root-$abi
    headers=$root/usr/src/linux-headers-$abi-armmp
    if [ ! -f "$root/.unpacked" ]; then
        rm -rf "$root"
        mkdir -p "$root"
        local deb
        for deb in "$out"/debs/linux-image-"$abi"-armmp_*.deb "$out"/debs/linux-headers-"$abi"-*.deb \
                   "$out"/debs/busybox-static_*.deb; do
            dpkg-deb -x "$deb" "$root"
        done
        # The headers' Makefile names the -common package by its installed path, and its
        # scripts link to the kbuild tools beside it: point both into this tree.
        printf 'include %s/usr/src/linux-headers-%s-common/Makefile\n' "$root" "$abi" > "$headers/Makefile"
        mkdir -p "$root/usr/lib"
        ln -sfn /usr/lib/linux-kbuild-6.1 "$root/usr/lib/linux-kbuild-6.1"
        : > "$root/.unpacked"
    fi
    kernel=$(ls "$root"/boot/vmlinuz-"$abi"-armmp)
    modules=$root/lib/modules/$abi-armmp/kernel
}

# The headers' build scripts are the host's linux-kbuild-6.1 and must be of the same upload.
match_kbuild() {
    local wanted have
    wanted=$(dpkg-deb -f "$(ls "$out"/debs/linux-headers-"$abi"-armmp_*.deb | head -n1)" Version)
    have=$(dpkg-query -W -f='${Version}' linux-kbuild-6.1 2>/dev/null || true)
    [ "$wanted" = "$have" ] && return 0
    echo "linux-kbuild-6.1 is $have, the headers are $wanted: installing the matching one"
    [ "$(id -u)" -eq 0 ] && apt_get install -y -qq --no-install-recommends "linux-kbuild-6.1=$wanted" >/dev/null ||
        echo "warning: building against linux-kbuild-6.1 $have" >&2
}

build_module() {
    match_kbuild
    local dir=$out/module
    mkdir -p "$dir"
    cp "$here"/module/quor_core_stub.c "$here"/module/Kbuild "$here"/module/Makefile "$dir"/
    # The copy of the module's folder builds with the core device's ABI header of this tree.
    make -s -C "$dir" KDIR="$headers" CROSS_COMPILE=arm-linux-gnueabihf- QUOR_SRC="$repo/src" \
        >"$out/module.log" 2>&1 || { cat "$out/module.log"; fail "the stand-in driver does not build"; }
    stub_module=$dir/quor_core_stub.ko
    probe=$dir/trace_probe
    arm-linux-gnueabihf-gcc -O2 -Wall -Wextra -Werror -I "$repo/src" -o "$probe" "$here/probe/trace_probe.c" ||
        fail "the driver probe does not build"
}

build_programs() {
    cmake -S . -B "$out/host" -DQUOR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$out/host" -j "$(jobs_count)" --target quor_mkpacket >/dev/null
    mkpacket=$(find "$out/host/tools" -name quor_mkpacket -type f -perm -u+x | head -n1)
    [ -n "$mkpacket" ] || fail "quor_mkpacket was not built"
    build_signed_updater
    build_check_first_updater
    if [ -n "${QUOR_KERNEL_UPDATER:-}" ]; then
        updater=$QUOR_KERNEL_UPDATER
        echo "using the ARM updater $updater"
        return 0
    fi
    # The toolchain file counts only when the build folder is first configured.
    local toolchain=()
    [ -f "$out/arm/CMakeCache.txt" ] ||
        toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake)
    cmake -S . -B "$out/arm" "${toolchain[@]}" -DQUOR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$out/arm" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    updater=$out/arm/src/quor_fwupd
    [ -x "$updater" ] || fail "the ARM quor_fwupd was not built"
}

# The signed ARM updater, trusting a key made here once, with Debian's armhf libsodium.
build_signed_updater() {
    keys=$out/keys
    signed_updater=$out/arm-signed/src/quor_fwupd
    [ -f "$keys/bench.pub" ] || { mkdir -p "$keys" && "$mkpacket" --gen-key "$keys/bench"; } ||
        fail "quor_mkpacket cannot make a key"
    local sodium=$out/sodium-armhf
    if [ ! -f "$sodium/.unpacked" ]; then
        rm -rf "$sodium" && mkdir -p "$sodium"
        dpkg-deb -x "$(ls "$out"/debs/libsodium-dev_*_armhf.deb | tail -n1)" "$sodium" && : > "$sodium/.unpacked"
    fi
    local toolchain=()
    [ -f "$out/arm-signed/CMakeCache.txt" ] ||
        toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake)
    cmake -S . -B "$out/arm-signed" "${toolchain[@]}" -DQUOR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUOR_TRUSTED_KEYS="$keys/bench.pub" -DQUOR_SODIUM_ROOT="$sodium" >/dev/null
    cmake --build "$out/arm-signed" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    [ -x "$signed_updater" ] || fail "the signed ARM quor_fwupd was not built"
}

# A board maker's ARM updater that checks the whole packet first and takes only its own
# board's packets.
build_check_first_updater() {
    first_updater=$out/arm-first/src/quor_fwupd
    local toolchain=()
    [ -f "$out/arm-first/CMakeCache.txt" ] ||
        toolchain=(-DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake)
    cmake -S . -B "$out/arm-first" "${toolchain[@]}" -DQUOR_BUILD_TESTS=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQUOR_CHECK_FIRST=ON -DQUOR_BOARD_HARDWARE=$BOARD_HARDWARE >/dev/null
    cmake --build "$out/arm-first" -j "$(jobs_count)" --target quor_fwupd >/dev/null
    [ -x "$first_updater" ] || fail "the check-first ARM quor_fwupd was not built"
}

# Reproducible pseudo-random payload bytes: AES-CTR over zeros, keyed by a name.
payload() {
    local key
    key=$(printf '%s' "$1" | md5sum | cut -c1-32)
    head -c "$2" /dev/zero |
        openssl enc -aes-128-ctr -K "$key" -iv 00000000000000000000000000000000 -nosalt
}

# Flash map of the board: area 1 is mtdblock1, area 2 is mtdblock2.
readonly AREA1=$((0xF0100000)) AREA1_SIZE=3145728
readonly AREA2=$((0xF0400000)) AREA2_SIZE=4194304
readonly GUEST_UPDATER=/bin/quor_fwupd
readonly GUEST_SIGNED_UPDATER=/bin/quor_fwupd_signed
readonly GUEST_FIRST_UPDATER=/bin/quor_fwupd_first
readonly BOARD_HARDWARE=01:02:03:04

packet() { "$mkpacket" -o "$1" "${@:2}" >/dev/null || fail "quor_mkpacket refused: ${*:2}"; }
hex() { printf '0x%08x' "$1"; }

# Payloads, packets and the records each scenario must produce, for the guest's /pkt,
# /data and /expect.
make_fixtures() {
    local top=$1 pkt=$1/pkt data=$1/data want=$1/expect
    mkdir -p "$pkt" "$data" "$want"

    { rec "good\\n"; rec "!word"; rec "!$(printf '%256s' | tr ' ' x)"; } > "$want/probe.records"

    payload typical_linx 200000 > "$data/typical_linx.bin"
    payload typical_rtfs $((1048576 + 4321)) > "$data/typical_rtfs.bin"
    packet "$pkt/typical.pTFT" --packet-version 3.01 --vers 3.01a \
        --image "linx:$(hex $AREA1):$data/typical_linx.bin" --image "rtfs:$(hex $AREA2):$data/typical_rtfs.bin"
    {
        expect_opening /pkt/typical.pTFT
        expect_version 3.01a
        expect_image linx 200000 "$(payload_position "$pkt/typical.pTFT" linx)"
        expect_image rtfs $((1048576 + 4321)) "$(payload_position "$pkt/typical.pTFT" rtfs)"
        expect_closing $GUEST_UPDATER 0
    } > "$want/typical.records"
    { echo "[fwu] ***E: opening device /dev/quor_core, 2"; records_to_text "$want/typical.records"; } \
        > "$want/no_driver.stdout"

    {
        expect_opening /pkt/typical.pTFT
        expect_version 3.01a
        expect_image_no_device linx 200000 "$(payload_position "$pkt/typical.pTFT" linx)" /dev/mtdblock1
        expect_image_no_device rtfs $((1048576 + 4321)) "$(payload_position "$pkt/typical.pTFT" rtfs)" /dev/mtdblock2
        expect_closing $GUEST_UPDATER 2
    } > "$want/no_flash.records"

    {
        expect_opening /pkt/typical.pTFT
        expect_version 3.01a
        rec "[fwu] package version not newer than firmware: execution aborted\\n"
        expect_closing $GUEST_UPDATER 4
    } > "$want/not_newer.records"

    {
        rec "[fwu] ***E: invalid argument: 'foo'\\n"
        rec "[fwu] ***E: unexpected return code 1\\n"
        expect_closing $GUEST_UPDATER 257
    } > "$want/usage.records"
    expect_usage_text > "$want/usage.stdout"

    payload full_linx $AREA1_SIZE > "$data/full_linx.bin"
    payload full_rtfs $AREA2_SIZE > "$data/full_rtfs.bin"
    packet "$pkt/full.pTFT" --image "linx:$(hex $AREA1):$data/full_linx.bin" \
        --image "rtfs:$(hex $AREA2):$data/full_rtfs.bin"
    local tag
    for tag in linx rtfs; do
        {
            expect_opening /pkt/full.pTFT
            expect_image $tag "$(wc -c < "$data/full_$tag.bin")" "$(payload_position "$pkt/full.pTFT" $tag)"
            expect_closing $GUEST_UPDATER 0
        } > "$want/full_$tag.records"
    done

    packet "$pkt/erase.pTFT" --erase "$(hex $AREA2):$AREA2_SIZE"
    { expect_opening /pkt/erase.pTFT; expect_erase $AREA2_SIZE; expect_closing $GUEST_UPDATER 0; } \
        > "$want/erase.records"

    # Three blocks ending at the last byte of area 1, and a component shorter than a block
    # ending at the last byte of area 2.
    local edge_linx_len=$((3 * 65536)) edge_rtfs_len=1000
    payload edge_linx $edge_linx_len > "$data/edge_linx.bin"
    payload edge_rtfs $edge_rtfs_len > "$data/edge_rtfs.bin"
    edge_linx_offset=$((AREA1_SIZE - edge_linx_len))
    edge_rtfs_offset=$((AREA2_SIZE - edge_rtfs_len))
    packet "$pkt/edge.pTFT" --image "linx:$(hex $((AREA1 + edge_linx_offset))):$data/edge_linx.bin" \
        --image "rtfs:$(hex $((AREA2 + edge_rtfs_offset))):$data/edge_rtfs.bin"
    {
        expect_opening /pkt/edge.pTFT
        expect_image linx $edge_linx_len "$(payload_position "$pkt/edge.pTFT" linx)"
        # Shorter than a block: the first block is the whole component, nothing else is written.
        rec "[fwu] handling record 'rtfs': $edge_rtfs_len @ 0x$(printf '%08x' "$(payload_position "$pkt/edge.pTFT" rtfs)")\\n"
        rec "     erasing first block..."
        rec " done\\n"
        rec "     writing all, but first:    "
        rec " done\\n     writing first block..."
        rec " done"
        rec "\\n"
        expect_closing $GUEST_UPDATER 0
    } > "$want/edge.records"

    # One byte more than the last block of area 1 holds.
    payload past_linx $((65536 + 1)) > "$data/past_linx.bin"
    # Built in range and then moved past it: the builder refuses such a range itself.
    packet "$pkt/past.pTFT" --image "linx:$(hex $AREA1):$data/past_linx.bin" \
        --set "1:flash=$(hex $((AREA1 + AREA1_SIZE - 65536)))"
    {
        expect_opening /pkt/past.pTFT
        expect_image_refused linx $((65536 + 1)) "$(payload_position "$pkt/past.pTFT" linx)"
        rec "[fwu] ***E: unexpected return code 1\\n"
        expect_closing $GUEST_UPDATER 257
    } > "$want/past.records"

    payload self_linx 100000 > "$data/self_linx.bin"
    self_linx_offset=$((0x100000))
    packet "$pkt/self.pTFT" --vers 3.01a --fwup "$updater" \
        --image "linx:$(hex $((AREA1 + self_linx_offset))):$data/self_linx.bin"
    {
        expect_opening /pkt/self.pTFT
        rec "[fwu] handle fwup record\\n"
        rec "[fwu] recursive calling '/tmp/fwupd'...\\n"
        expect_opening /pkt/self.pTFT
        expect_version 3.01a
        expect_image linx 100000 "$(payload_position "$pkt/self.pTFT" linx)"
        expect_closing /tmp/fwupd 0
    } > "$want/self.records"

    make_extraction_fixture "$pkt" "$data" "$want"
    make_signed_fixtures "$pkt" "$data" "$want"
    make_check_first_fixtures "$pkt" "$data" "$want"

    # The opening message is 28 characters besides the path; the record holds 255.
    local long_path_length=$((255 - 28)) long_path
    long_path=/work/$(printf "%$((long_path_length - 6))s" | tr ' ' n)
    { expect_opening "$long_path"; expect_closing $GUEST_UPDATER 0; } > "$want/longest.records"
    [ "$(head -n1 "$want/longest.records" | wc -c)" = $((255 - 1 + 2 + 1)) ] ||
        fail "the longest record is not 255 characters"

    cat > "$top/bench.env" <<ENV
EDGE_LINX_OFFSET=$edge_linx_offset
EDGE_RTFS_OFFSET=$edge_rtfs_offset
SELF_LINX_OFFSET=$self_linx_offset
LONG_PATH_LENGTH=$long_path_length
ENV
}

# Sum of a file's big-endian 32-bit words, modulo 2^32.
word_sum() { od -An -v -tu4 --endian=big "$1" | tr -s ' ' '\n' | awk 'NF { s = (s + $1) % 4294967296 } END { printf "%.0f\n", s }'; }

le32_bytes() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
be32_bytes() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 >> 24 & 255)) $(($1 >> 16 & 255)) $(($1 >> 8 & 255)) $(($1 & 255)); }

# A firmware-like image (the start of the ARM busybox, then pseudo-random bytes) whose
# big-endian words sum to 0 through its last word, compressed into the KVT_FS area.
make_extraction_fixture() {
    local pkt=$1 data=$2 want=$3 image=$2/kvt_image.bin sum fix length coded
    { head -c 393216 "$root/bin/busybox"; payload kvt_image 131068; } > "$image"
    sum=$(word_sum "$image")
    fix=$(((4294967296 - sum) % 4294967296))
    printf "$(be32_bytes $fix)" >> "$image"
    [ "$(word_sum "$image")" = 0 ] || fail "the extraction image does not sum to 0"
    packet "$pkt/kvt.pTFT" --packet-version 3.01 --kvt-image "$image"
    length=$(wc -c < "$image")
    coded=$(($(le32_at "$pkt/kvt.pTFT" 20) - 4))
    {
        expect_opening /pkt/kvt.pTFT
        rec "[fwu] decompressing KVT image...\\n"
        rec "--- decompressed $coded bytes. output len = $length\\n"
        # The output's own error text has no value of its own; the guest masks it.
        rec "--- crc = 00000000, err=*,END_OF_STREAM\\n"
        expect_closing $GUEST_UPDATER 0
    } > "$want/kvt.records"
    printf "\\x05%s$(le32_bytes "$length")" "3.01" > "$want/kvt.result"
}

# The typical packet signed with the bench's key, a copy with one byte of its "linx"
# payload changed, and the full areas signed, for the signed updater.
make_signed_fixtures() {
    local pkt=$1 data=$2 want=$3 linx rtfs
    packet "$pkt/signed.pTFT" --packet-version 3.01 --vers 3.01a \
        --image "linx:$(hex $AREA1):$data/typical_linx.bin" --image "rtfs:$(hex $AREA2):$data/typical_rtfs.bin" \
        --sign "$keys/bench.key"
    linx=$(payload_position "$pkt/signed.pTFT" linx)
    rtfs=$(payload_position "$pkt/signed.pTFT" rtfs)
    {
        expect_opening /pkt/signed.pTFT
        expect_version 3.01a
        expect_image linx 200000 "$linx"
        expect_image rtfs $((1048576 + 4321)) "$rtfs"
        expect_closing $GUEST_SIGNED_UPDATER 0
    } > "$want/signed.records"
    cp "$pkt/signed.pTFT" "$pkt/tampered.pTFT"
    local byte
    byte=$(od -An -tu1 -j $((linx + 1000)) -N1 "$pkt/tampered.pTFT" | tr -d ' ')
    printf "\\x$(printf '%02x' $((byte ^ 255)))" | dd of="$pkt/tampered.pTFT" bs=1 seek=$((linx + 1000)) conv=notrunc status=none
    {
        expect_opening /pkt/tampered.pTFT
        rec "[fwu] ***E: record 'linx' differs from its signature\\n"
        expect_closing $GUEST_SIGNED_UPDATER 1
    } > "$want/tampered.records"
    # What the check costs on the board: the full areas, signed.
    packet "$pkt/full-signed.pTFT" --image "linx:$(hex $AREA1):$data/full_linx.bin" \
        --image "rtfs:$(hex $AREA2):$data/full_rtfs.bin" --sign "$keys/bench.key"
}

# The typical packet for the check-first updater's board, the same cut short as on a stick
# (inside its "rtfs"), and the same for another board.
make_check_first_fixtures() {
    local pkt=$1 data=$2 want=$3
    local contents=(--packet-version 3.01 --vers 3.01a --image "linx:$(hex $AREA1):$data/typical_linx.bin"
                    --image "rtfs:$(hex $AREA2):$data/typical_rtfs.bin")
    packet "$pkt/board.pTFT" --hardware $BOARD_HARDWARE "${contents[@]}"
    {
        expect_opening /pkt/board.pTFT
        expect_version 3.01a
        expect_image linx 200000 "$(payload_position "$pkt/board.pTFT" linx)"
        expect_image rtfs $((1048576 + 4321)) "$(payload_position "$pkt/board.pTFT" rtfs)"
        expect_closing $GUEST_FIRST_UPDATER 0
    } > "$want/board.records"
    head -c 1000000 "$pkt/board.pTFT" > "$pkt/cut.pTFT"
    {
        expect_opening /pkt/cut.pTFT
        expect_version 3.01a
        rec "[fwu] ***E: cannot read record 'rtfs', errno=0\\n"
        expect_closing $GUEST_FIRST_UPDATER 1
    } > "$want/cut.records"
    packet "$pkt/other_board.pTFT" --hardware 09:09:09:09 "${contents[@]}"
    {
        expect_opening /pkt/other_board.pTFT
        rec "[fwu] ***E: packet is for hardware 09:09:09:09, not for this board\\n"
        expect_closing $GUEST_FIRST_UPDATER 1
    } > "$want/other_board.records"
}

make_initramfs() {
    local top=$out/initramfs
    rm -rf "$top"
    mkdir -p "$top"/{bin,lib,modules,proc,sys,dev,tmp,work}
    cp "$root/bin/busybox" "$top/bin/"
    cp "$updater" "$top$GUEST_UPDATER"
    cp "$signed_updater" "$top$GUEST_SIGNED_UPDATER"
    cp "$first_updater" "$top$GUEST_FIRST_UPDATER"
    # The updater needs the C library alone.
    cp /usr/arm-linux-gnueabihf/lib/ld-linux-armhf.so.3 /usr/arm-linux-gnueabihf/lib/libc.so.6 "$top/lib/"
    cp "$modules/drivers/mtd/nand/raw/nandsim.ko" "$modules/drivers/mtd/mtd_blkdevs.ko" \
       "$modules/drivers/mtd/mtdblock.ko" "$stub_module" "$top/modules/"
    cp "$probe" "$top/bin/"
    install -m 755 "$here/guest_init.sh" "$top/init"
    make_fixtures "$top"
    (cd "$top" && find . | cpio -o -H newc --quiet | gzip -1) > "$out/initramfs.cpio.gz"
}

boot_guest() {
    console=$out/console.log
    local start end
    start=$(date +%s%N)
    set +e
    timeout --foreground -k 10 "$guest_timeout" qemu-system-arm -M virt -smp 1 -m 512 -nic none \
        -nographic -monitor none -serial stdio -no-reboot \
        -kernel "$kernel" -initrd "$out/initramfs.cpio.gz" \
        -append "console=ttyAMA0 quiet loglevel=3 panic=-1" </dev/null > "$console" 2>&1
    qemu_rc=$?
    set -e
    end=$(date +%s%N)
    boot_ms=$(((end - start) / 1000000))
}

report() {
    local results
    results=$(tr -d '\r' < "$console" | sed -n 's/^.*kbench: //p')
    if [ "$qemu_rc" -eq 124 ] || [ "$qemu_rc" -eq 137 ]; then
        cat "$console"
        fail "the guest did not power off within ${guest_timeout} s"
    fi
    if ! grep -q '^done: ' <<<"$results"; then
        cat "$console"
        fail "the guest stopped before the end of its scenarios (qemu exit $qemu_rc)"
    fi
    grep -E '^(ok|FAIL|skip) ' <<<"$results" | sed 's/^/  /'
    echo "figures (to compare, not judged):"
    printf '  boot to power-off: %d.%03d s\n' $((boot_ms / 1000)) $((boot_ms % 1000))
    sed -n 's/^booted after \(.*\)$/  kernel start to init: \1/p' <<<"$results"
    grep '^figure: ' <<<"$results" | sed 's/^figure: /  /'
    grep '^done: ' <<<"$results" | sed 's/^done: /  guest: /'
    if grep -q '^FAIL ' <<<"$results"; then
        echo "--- guest details"
        grep -v -E '^(ok|skip|figure:|done:|booted) ' <<<"$results"
        fail "$(grep -c '^FAIL ' <<<"$results") scenario(s) failed"
    fi
    grep -q '^ok ' <<<"$results" || fail "no scenario ran"
    echo "target-kernel bench passed"
}

main() {
    host_packages
    command -v qemu-system-arm >/dev/null || skip_leg "qemu-system-arm is not installed"
    fetch_packages
    unpack_packages
    echo "kernel $abi-armmp, building the stand-in driver and the updater"
    build_module
    build_programs
    make_initramfs
    echo "booting the guest (time-out ${guest_timeout} s)"
    boot_guest
    report
}

main "$@"
