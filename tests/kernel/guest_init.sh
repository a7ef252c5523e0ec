#!/bin/busybox sh
# The guest's init: sets up the board's devices, runs the updater scenarios, reports each
# result on the console as a "kbench:" line and powers the guest off, whatever happens.
#
# /bench.env (written by bench.sh) names the packets, payloads and flash offsets; /expect
# holds the expected driver records of each scenario, one escaped record a line.

/bin/busybox mkdir -p /proc /sys /dev /tmp /work
/bin/busybox --install -s /bin
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
. /bench.env

UPDATER=/bin/quor_fwupd
SIGNED_UPDATER=/bin/quor_fwupd_signed
FIRST_UPDATER=/bin/quor_fwupd_first
passed=0
failed=0

say() { echo "kbench: $*"; }
ok() { passed=$((passed + 1)); say "ok $1"; }
not_ok() { failed=$((failed + 1)); say "FAIL $1: $2"; }

# Hundredths of a second since boot.
now_cs() { read up _ < /proc/uptime; echo "${up%.*}${up#*.}" | sed 's/^0*//;s/^$/0/'; }
seconds() { printf '%d.%02d' $(($1 / 100)) $(($1 % 100)); }

load_board() {
    insmod /modules/nandsim.ko id_bytes=0x20,0xa2,0x00,0x15 overridesize=6 parts=8,24,32 &&
        insmod /modules/mtd_blkdevs.ko && insmod /modules/mtdblock.ko || return 1
    insmod /modules/quor_core_stub.ko || return 1
    local i
    for i in 1 2 3 4 5 6 7 8 9 10; do
        [ -b /dev/mtdblock2 ] && [ -c /dev/quor_core ] && return 0
        sleep 0.2
    done
    return 1
}

# Runs the updater; its standard output goes to /work/NAME.out, the records it sent to
# the driver to /work/NAME.records, its exit value to $rc.
run_updater() {
    local name=$1
    shift
    [ -c /dev/quor_core ] && echo > /dev/quor_core
    "$@" > "/work/$name.out" 2> "/work/$name.err"
    rc=$?
    if [ -c /dev/quor_core ]; then cat /dev/quor_core > "/work/$name.records"; else : > "/work/$name.records"; fi
}

# Checks that pile up their complaints; `verdict` turns them into one result line.
problems=""
complain() { problems="$problems${problems:+; }$*"; }
expect_rc() { [ "$rc" = "$1" ] || complain "exit value $rc, expected $1"; }
expect_file() {
    if ! cmp -s "$2" "$3"; then
        complain "$1 differs"
        say "--- expected $1"; sed 's/^/kbench: | /' "$3"
        say "--- got $1"; sed 's/^/kbench: | /' "$2"
    fi
}
expect_records() { expect_file records "/work/$1.records" "/expect/$2.records"; }
expect_quiet() { [ -s "/work/$1.out" ] && expect_file stdout "/work/$1.out" /dev/null; [ -s "/work/$1.err" ] && expect_file stderr "/work/$1.err" /dev/null; }
# Each result carries the time since the one before it.
last_verdict=0
verdict() {
    local now
    now=$(now_cs)
    if [ -z "$problems" ]; then ok "$1 [$(seconds $((now - last_verdict))) s]"; else not_ok "$1" "$problems"; fi
    problems=""
    last_verdict=$now
}

# Flash bytes from OFFSET of a device equal FILE.
expect_flash() {
    local device=$1 offset=$2 file=$3 length
    length=$(wc -c < "$file")
    dd if="$device" iflag=skip_bytes skip="$offset" bs=65536 2>/dev/null | head -c "$length" > /work/flash.bin
    cmp -s /work/flash.bin "$file" || complain "$device at $offset does not hold $(basename "$file")"
}
# Both areas' digests now, and a complaint later when either has changed since.
remember_flash() {
    md5sum < /dev/mtd1 > /work/mtd1.before
    md5sum < /dev/mtd2 > /work/mtd2.before
}
expect_flash_unchanged() {
    md5sum < /dev/mtd1 > /work/mtd1.after
    md5sum < /dev/mtd2 > /work/mtd2.after
    cmp -s /work/mtd1.before /work/mtd1.after && cmp -s /work/mtd2.before /work/mtd2.after || complain "$1"
}
erased_file() { head -c "$1" /dev/zero | tr '\000' '\377' > "$2"; }

# The driver refuses what the updater must never send, so the record checks can fail.
scenario_driver() {
    echo > /dev/quor_core
    /bin/trace_probe > /work/probe.out
    rc=$?
    cat /dev/quor_core > /work/probe.records
    sed 's/^/kbench: probe /' /work/probe.out
    expect_rc 0
    expect_file records /work/probe.records /expect/probe.records
    verdict "stand-in driver: trace ioctl only, malformed records refused and marked"
}

# A typical run of a start-up script: uart, vers, linx and rtfs, -exec_all -version=3.00c.
scenario_typical() {
    run_updater typical $UPDATER -exec_all -version=3.00c /pkt/typical.pTFT
    expect_rc 0
    expect_quiet typical
    expect_records typical typical
    expect_flash /dev/mtd1 0 /data/typical_linx.bin
    expect_flash /dev/mtd2 0 /data/typical_rtfs.bin
    verdict "typical run: records in order, nothing on standard output, flash read back"
}

# A packet that is not newer programs nothing.
scenario_not_newer() {
    remember_flash
    run_updater not_newer $UPDATER -exec_all -version=3.01a /pkt/typical.pTFT
    expect_rc 4
    expect_quiet not_newer
    expect_records not_newer not_newer
    expect_flash_unchanged "flash changed although the packet is not newer"
    verdict "version gate refuses an equal version, flash untouched"
}

# Without the driver every message, the open error first, goes to standard output.
scenario_no_driver() {
    rmmod quor_core_stub || { not_ok "run without the driver" "cannot unload the driver"; return; }
    run_updater no_driver $UPDATER -exec_all -version=3.00c /pkt/typical.pTFT
    expect_rc 0
    head -n 1 /work/no_driver.out > /work/no_driver.first
    echo "[fwu] ***E: opening device /dev/quor_core, 2" > /work/no_driver.want
    expect_file "first line" /work/no_driver.first /work/no_driver.want
    expect_file stdout /work/no_driver.out /expect/no_driver.stdout
    insmod /modules/quor_core_stub.ko || complain "cannot reload the driver"
    verdict "run without the driver: open error with errno 2, then everything on standard output"
}

# Whole areas, timed: a 3 MiB image into area 1 and a 4 MiB one into area 2.
scenario_full_areas() {
    local start took
    start=$(now_cs)
    run_updater full_linx $UPDATER -exec=linx /pkt/full.pTFT
    took=$(($(now_cs) - start))
    expect_rc 0
    expect_quiet full_linx
    expect_records full_linx full_linx
    cmp -s /dev/mtd1 /data/full_linx.bin || complain "/dev/mtd1 does not hold the 3 MiB image"
    cmp -s /dev/mtdblock1 /data/full_linx.bin || complain "/dev/mtdblock1 does not hold the 3 MiB image"
    verdict "3 MiB image fills area 1"
    say "figure: program and verify 3 MiB: $(seconds $took) s"

    start=$(now_cs)
    run_updater full_rtfs $UPDATER -exec=rtfs /pkt/full.pTFT
    took=$(($(now_cs) - start))
    expect_rc 0
    expect_quiet full_rtfs
    expect_records full_rtfs full_rtfs
    cmp -s /dev/mtd2 /data/full_rtfs.bin || complain "/dev/mtd2 does not hold the 4 MiB image"
    cmp -s /dev/mtd1 /data/full_linx.bin || complain "area 1 changed while area 2 was programmed"
    verdict "4 MiB image fills area 2"
    say "figure: program and verify 4 MiB: $(seconds $took) s"
}

scenario_erase() {
    run_updater erase $UPDATER -exec=eras /pkt/erase.pTFT
    expect_rc 0
    expect_quiet erase
    expect_records erase erase
    erased_file 4194304 /work/erased4.bin
    cmp -s /dev/mtd2 /work/erased4.bin || complain "/dev/mtd2 is not all 0xFF"
    cmp -s /dev/mtd1 /data/full_linx.bin || complain "area 1 changed by the erase of area 2"
    verdict "erase of area 2"
}

# Components that end exactly at the end of a device, and one that would run past it.
scenario_device_end() {
    run_updater edge $UPDATER -exec_all /pkt/edge.pTFT
    expect_rc 0
    expect_quiet edge
    expect_records edge edge
    expect_flash /dev/mtd1 "$EDGE_LINX_OFFSET" /data/edge_linx.bin
    expect_flash /dev/mtd2 "$EDGE_RTFS_OFFSET" /data/edge_rtfs.bin
    head -c "$EDGE_LINX_OFFSET" /data/full_linx.bin > /work/full_linx.head
    expect_flash /dev/mtd1 0 /work/full_linx.head
    verdict "components ending exactly at the end of each device"

    md5sum < /dev/mtd1 > /work/mtd1.before
    run_updater past $UPDATER -exec_all /pkt/past.pTFT
    expect_rc 1
    expect_quiet past
    expect_records past past
    md5sum < /dev/mtd1 > /work/mtd1.after
    cmp -s /work/mtd1.before /work/mtd1.after || complain "area 1 changed by a refused component"
    verdict "component running past the end of area 1 is refused, flash untouched"
}

# The ARM updater carried as "fwup": staged, made executable, and handed the whole run.
scenario_self_update() {
    rm -f /tmp/fwupd
    run_updater self $UPDATER -exec_all -version=3.00c /pkt/self.pTFT
    expect_rc 0
    expect_quiet self
    expect_records self self
    [ "$(stat -c %a /tmp/fwupd 2>/dev/null)" = 111 ] || complain "/tmp/fwupd mode is not 0111"
    cmp -s /tmp/fwupd $UPDATER || complain "/tmp/fwupd is not the carried updater"
    expect_flash /dev/mtd1 "$SELF_LINX_OFFSET" /data/self_linx.bin
    verdict "self-update hands the run over to the staged ARM updater"
}

# The usage text bypasses the driver even while it is open; the messages around it do not.
scenario_usage() {
    run_updater usage $UPDATER -foo /pkt/typical.pTFT
    expect_rc 1
    expect_records usage usage
    # The third line is the copyright notice, whose wording is the program's own.
    sed '3d' /work/usage.out > /work/usage.text
    expect_file "usage text" /work/usage.text /expect/usage.stdout
    verdict "usage text on standard output, the messages to the driver"
}

# "[fwu] using packet file: '%s'\n" with a path of LONG_PATH_LENGTH characters fills the
# record's text to its last usable byte: it must arrive whole, newline included.
scenario_longest_record() {
    local name
    name=$(head -c $((LONG_PATH_LENGTH - 6)) /dev/zero | tr '\000' n)
    ln -sf /pkt/typical.pTFT "/work/$name"
    run_updater longest $UPDATER "/work/$name"
    expect_rc 0
    expect_quiet longest
    expect_records longest longest
    rm -f "/work/$name"
    verdict "a 255-character message reaches the driver whole"
}

# With the block driver unloaded the device nodes are gone: each image stops at its first
# block operation, and the run reports the device failure.
scenario_no_flash() {
    md5sum < /dev/mtd1 > /work/mtd1.before
    rmmod mtdblock || { not_ok "flash devices missing" "cannot unload mtdblock"; return; }
    run_updater no_flash $UPDATER -exec_all -version=3.00c /pkt/typical.pTFT
    expect_rc 2
    expect_quiet no_flash
    expect_records no_flash no_flash
    insmod /modules/mtdblock.ko || complain "cannot reload mtdblock"
    md5sum < /dev/mtd1 > /work/mtd1.after
    cmp -s /work/mtd1.before /work/mtd1.after || complain "area 1 changed without its block device"
    verdict "flash devices missing: open failure reported, exit value 2"
}

scenario_extract() {
    if [ ! -f /pkt/kvt.pTFT ]; then
        say "skip -kvt= extraction: the packet builder has no compressor"
        return
    fi
    rm -f /tmp/fwupd.result /work/kvt.img
    run_updater kvt $UPDATER -kvt=/work/kvt.img /pkt/kvt.pTFT
    # The text between "err=" and the input's own error text is left to the updater.
    sed -i 's/^\(--- crc = [0-9a-f]*, err=\).*\(,[^,]*\)$/\1*\2/' /work/kvt.records
    expect_rc 0
    expect_quiet kvt
    expect_records kvt kvt
    expect_file image /work/kvt.img /data/kvt_image.bin
    expect_file "result file" /tmp/fwupd.result /expect/kvt.result
    verdict "-kvt= expands the image and writes the result file"
}

# The signed updater refuses the packet with one changed payload byte before it touches
# flash, and programs the packet as it was signed.
scenario_signed() {
    remember_flash
    run_updater tampered $SIGNED_UPDATER -exec_all -version=3.00c /pkt/tampered.pTFT
    expect_rc 1
    expect_quiet tampered
    expect_records tampered tampered
    expect_flash_unchanged "flash changed although the packet was refused"
    verdict "signed updater refuses a packet with a changed payload byte, flash untouched"

    run_updater signed $SIGNED_UPDATER -exec_all -version=3.00c /pkt/signed.pTFT
    expect_rc 0
    expect_quiet signed
    expect_records signed signed
    expect_flash /dev/mtd1 0 /data/typical_linx.bin
    expect_flash /dev/mtd2 0 /data/typical_rtfs.bin
    verdict "signed updater programs the signed packet"

    local start unsigned signed
    start=$(now_cs)
    run_updater full_unsigned $UPDATER -exec_all /pkt/full.pTFT
    unsigned=$(($(now_cs) - start))
    expect_rc 0
    start=$(now_cs)
    run_updater full_signed $SIGNED_UPDATER -exec_all /pkt/full-signed.pTFT
    signed=$(($(now_cs) - start))
    expect_rc 0
    expect_quiet full_signed
    cmp -s /dev/mtd1 /data/full_linx.bin && cmp -s /dev/mtd2 /data/full_rtfs.bin ||
        complain "the full areas do not hold the signed packet's images"
    verdict "signed updater programs both full areas"
    say "figure: -exec_all of 3 MiB + 4 MiB: $(seconds $unsigned) s unsigned, $(seconds $signed) s signed"
}

# The board maker's updater that checks first refuses a packet cut short and another
# board's packet whole, before it touches flash, and programs its own board's packet.
scenario_check_first() {
    local name
    for name in cut other_board; do
        remember_flash
        run_updater $name $FIRST_UPDATER -exec_all -version=3.00c /pkt/$name.pTFT
        expect_rc 1
        expect_quiet $name
        expect_records $name $name
        expect_flash_unchanged "flash changed although the packet was refused"
        verdict "check-first updater refuses the $name packet whole, flash untouched"
    done
    run_updater board $FIRST_UPDATER -exec_all -version=3.00c /pkt/board.pTFT
    expect_rc 0
    expect_quiet board
    expect_records board board
    expect_flash /dev/mtd1 0 /data/typical_linx.bin
    expect_flash /dev/mtd2 0 /data/typical_rtfs.bin
    verdict "check-first updater programs its own board's packet"
}

main() {
    last_verdict=$(now_cs)
    say "booted after $(seconds "$last_verdict") s"
    if ! load_board; then
        not_ok "board setup" "nandsim, mtdblock or the stand-in driver did not load"
        return
    fi
    [ "$(cat /sys/class/mtd/mtd1/size)" = 3145728 ] && [ "$(cat /sys/class/mtd/mtd2/size)" = 4194304 ] ||
        not_ok "board setup" "mtd1/mtd2 are not 3 MiB and 4 MiB"
    scenario_driver
    scenario_typical
    scenario_usage
    scenario_no_driver
    scenario_full_areas
    scenario_erase
    # Flash now differs from the typical packet's images in both areas.
    scenario_not_newer
    scenario_device_end
    scenario_self_update
    scenario_longest_record
    scenario_no_flash
    scenario_extract
    scenario_signed
    # After the signed run both areas hold the full packet's images, which the refused
    # packets would have overwritten.
    scenario_check_first
}

main
say "done: $passed passed, $failed failed after $(seconds "$(now_cs)") s"
sync
poweroff -f
