# Expected trace records and packet facts for the target-kernel bench.
#
# The stand-in driver logs one line per record, with "\n", "\b", "\t" and "\\" written as
# escapes; the functions here write the lines the updater must send for each step, in the
# same form. `records_to_text` turns such a file back into the text the updater would have
# written to standard output without the driver.

readonly BLOCK=65536

# One record line, given in its escaped form.
rec() { printf '%s\n' "$1"; }

# Escapes a plain text the way the driver does (for paths inside messages).
escape_text() { printf '%s' "$1" | sed -e 's/\\/\\\\/g'; }

records_to_text() {
    local line
    while IFS= read -r line; do printf '%b' "$line"; done < "$1"
}

# Little-endian 32-bit value at a byte offset of a file.
le32_at() { od -An -tu4 --endian=little -j "$2" -N4 "$1" | tr -d ' '; }

# File position of the payload of the first directory entry with the given tag.
payload_position() {
    local packet=$1 tag=$2 mh i entry
    mh=$(le32_at "$packet" 44)
    for ((i = 0; i < 32; i++)); do
        entry=$((mh + 64 * i))
        if [ "$(dd if="$packet" bs=1 skip="$entry" count=4 status=none)" = "$tag" ]; then
            echo $((mh + $(le32_at "$packet" $((entry + 4)))))
            return 0
        fi
    done
    echo "no '$tag' entry in $packet" >&2
    return 1
}

expect_opening() { rec "[fwu] using packet file: '$(escape_text "$1")'\\n"; }
expect_version() { rec "[fwu] version record found: '$1'\\n"; }
expect_closing() { rec "[fwu] '$(escape_text "$1")' returning $2 to shell\\n"; }
expect_map_refused() { rec "***E: data does not match in MTD device\\n"; }

# The percentage after each block, counting from a given number of bytes already done.
expect_progress() {
    local len=$1 remaining=$2 size
    while [ "$remaining" -gt 0 ]; do
        size=$((remaining < BLOCK ? remaining : BLOCK))
        remaining=$((remaining - size))
        rec "\\b\\b\\b\\b$(printf '%3d' $(((len - remaining) * 100 / len)))%"
    done
}

# An image component of at least one block programmed and verified without a fault.
expect_image() {
    local tag=$1 len=$2 position=$3
    rec "[fwu] handling record '$tag': $len @ 0x$(printf '%08x' "$position")\\n"
    rec "     erasing first block..."
    rec " done\\n"
    rec "     writing all, but first:    "
    expect_progress "$len" $((len - BLOCK))
    rec " done\\n     writing first block..."
    rec " done"
    rec "\\n"
}

# An image component whose range lies in neither flash area.
expect_image_refused() {
    rec "[fwu] handling record '$1': $2 @ 0x$(printf '%08x' "$3")\\n"
    expect_map_refused
}

# An image component whose device cannot be opened: it stops at clearing the first block.
expect_image_no_device() {
    rec "[fwu] handling record '$1': $2 @ 0x$(printf '%08x' "$3")\\n"
    rec "     erasing first block..."
    rec "***E: opening device $4 for writing"
    rec "\\n"
}

# The usage text without its copyright line.
expect_usage_text() {
    printf '%s\n' "" "quor_fwupd: Quor Firmware update" "" "usage: quor_fwupd [options] filename" \
        "  options:" \
        "    -list            lists all components" \
        "    -kvt=<filename>  decompress KVT firmware to <filename>" \
        "    -exec=<part_id>  execute specified component" \
        "    -exec_all        execute all dorvanta components" \
        "    -version=<x.yyb> exec only, if the version record is greater then this argument" \
        "  filename is a *.pTFT packet file." \
        "" "sample: quor_fwupd -version=3.00c -exec_all -kvt=/tmp/kvt.dat /mnt/usb1/sda1/test.pTFT" ""
}

expect_erase() {
    rec "[fwu] handling eras record:     "
    expect_progress "$1" "$1"
    rec "\\n"
}
