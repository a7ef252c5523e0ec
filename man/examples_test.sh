#!/usr/bin/env bash
# Runs every example of the manual pages, of the tools' --help texts and of the README as
# written, each in a fresh folder that holds the files the examples name. The updater's own
# examples run on the simulated board, with the packet on the USB stick taken from there.
# usage: examples_test.sh SOURCE_DIR MKPACKET BOARD UPDATER SCRATCH_DIR
set -uo pipefail
src=$(readlink -f "$1") mkpacket=$(readlink -f "$2") board=$(readlink -f "$3") updater=$(readlink -f "$4")
scratch=$(readlink -m "$5")

failed=0
fail() { echo "FAIL: $*"; failed=1; }

# The tools by their names, as the examples call them.
mkdir -p "$scratch/bin"
ln -sfn "$mkpacket" "$scratch/bin/quor_mkpacket"
ln -sfn "$board" "$scratch/bin/quor_board"
export PATH=$scratch/bin:$PATH

# fixture DIR: the files the examples name, made before any example runs.
fixture() {
    local dir=$1
    rm -rf "$dir"
    mkdir -p "$dir/pkt" "$dir/arm" "$dir/build/host/src"
    (
        cd "$dir" || exit 1
        (yes kernel || true) | head -c 200000 > kernel.bin
        (yes rootfs || true) | head -c 300000 > rootfs.bin
        (yes data || true) | head -c 64 > data.bin
        (yes image || true) | head -c 100000 > kvt.bin
        cp "$updater" quor_fwupd
        # An ARM build where the machine runs it through qemu-user; the host's otherwise.
        cp "${QUOR_ARM_FWUPD:-$updater}" arm/quor_fwupd
        cp "$updater" build/host/src/quor_fwupd
        quor_mkpacket -o test.pTFT --version 3.01 --vers 3.01a --image linx:0xF0100000:kernel.bin \
            --image rtfs:0xF0400000:rootfs.bin --kvt-image kvt.bin --kvt-fix-sum
        cp test.pTFT update.pTFT
        cp test.pTFT pkt/test.pTFT
    ) || fail "cannot make the files for the examples in $dir"
}

# Joins lines that end in a backslash with the next one.
join_lines() { awk '{ if (sub(/\\$/, "")) { line = line $0; next } print line $0; line = "" }'; }

help_examples() { "$1" --help | sed -n "/^$2$/,\$p" | sed -n 's/^  //p' | join_lines; }

# The lines between .EX and .EE, with the escapes of the page undone.
man_examples() {
    sed -n '/^\.EX$/,/^\.EE$/p' "$1" | grep -v '^\.E[XE]$' | sed 's/\\-/-/g; s/\\e/\\/g' | join_lines
}

# Commands of the tools in the README's indented blocks; a synopsis, with its placeholders
# in capitals or brackets, is no example.
readme_examples() {
    sed -n 's/^    //p' "$src/README.md" | join_lines | grep -E '^(quor_mkpacket|quor_board) ' |
        grep -vE '\[|\<[A-Z]{3,}\>'
}

# The updater goes onto the board; the packet of the stick is the one of the folder.
on_board() { sed 's|^quor_fwupd |quor_board -- ./quor_fwupd |; s|/mnt/usb1/sda1/||g'; }

# A builder made without libsodium has no signing options; their examples wait for one that has.
signing=0
"$mkpacket" --help | grep -q -- '--gen-key' && signing=1
needs_signing() { [[ $1 =~ --(gen-key|sign|key)\> ]]; }

# run_examples NAME: the commands on standard input, one a line, in their order.
run_examples() {
    local name=$1 dir=$scratch/$1 count=0 command rc allowed
    fixture "$dir"
    while IFS= read -r command; do
        [ -n "$command" ] || continue
        if [ "$signing" = 0 ] && needs_signing "$command"; then
            echo "skip $name (the builder has no signing): $command"
            continue
        fi
        count=$((count + 1))
        (cd "$dir" && bash -c "$command") > "$dir/out.txt" 2>&1
        rc=$?
        # Reading a packet tells the board's verdict: 1 is a packet that it refuses.
        allowed=" 0 "
        case $command in quor_mkpacket\ --list*|quor_mkpacket\ --check*) allowed=" 0 1 " ;; esac
        if [[ $allowed == *" $rc "* ]] && ! grep -q 'error:\|usage:' "$dir/out.txt"; then
            echo "ok   $name: $command"
        else
            fail "$name: exit $rc: $command"
            sed 's/^/     /' "$dir/out.txt"
        fi
    done
    [ "$count" -gt 0 ] || fail "$name: no examples found"
}

help_examples "$mkpacket" "Examples:" | run_examples mkpacket-help
help_examples "$board" "examples:" | run_examples board-help
man_examples "$src/man/quor_mkpacket.1" | run_examples quor_mkpacket.1
man_examples "$src/man/quor_board.1" | run_examples quor_board.1
man_examples "$src/man/quor_fwupd.8" | on_board | run_examples quor_fwupd.8
readme_examples | run_examples README
exit $failed
