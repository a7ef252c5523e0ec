#!/usr/bin/env bash
# The updater as it goes onto the board: stripped, it must need nothing but the C library at
# run time (the board's root file system has no C++ runtime and no libgcc_s), and it must stay
# small. It carries its version as a string, so that `strings` on a board's copy tells which
# updater is installed. Prints its size.
# usage: footprint.sh READELF STRIP BINARY LIMIT_BYTES SCRATCH_DIR VERSION_TEXT
#        (LIMIT_BYTES 0: no limit)
set -euo pipefail
readelf=$1 strip=$2 binary=$3 limit=$4 scratch=$5 version_text=$6

mkdir -p "$scratch"
stripped=$scratch/$(basename "$binary").stripped
"$strip" -o "$stripped" "$binary"
size=$(stat -c %s "$stripped")
echo "stripped $(basename "$binary"): $size bytes ($(( (size + 1023) / 1024 )) KiB), limit: ${limit} bytes"

failed=0
# The dynamic loader that the binary names as its interpreter is the C library's own; code
# built with the stack protector for 32-bit ARM takes the guard word from it by name.
interpreter=$("$readelf" -l -W "$stripped" | sed -n 's/.*\[Requesting program interpreter: \(.*\)\]$/\1/p')
needed=$("$readelf" -d -W "$stripped" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
    { grep -vxF "${interpreter##*/}" || true; } | sort | paste -sd ' ')
echo "needed libraries: ${needed:-none}"
if [ "$needed" != "libc.so.6" ]; then
    echo "FAIL: the updater must need libc.so.6 alone, it needs: ${needed:-none}"
    failed=1
fi

# A symbol that the C++ runtime or libgcc_s would have to supply at run time.
foreign=$("$readelf" --dyn-syms -W "$stripped" | awk '$7 == "UND" && $8 ~ /@(GLIBCXX|CXXABI|GCC)_/ {print $8}')
if [ -n "$foreign" ]; then
    echo "FAIL: symbols left for the C++ runtime or libgcc_s:"
    echo "$foreign"
    failed=1
fi

# The board's C library passes floating-point arguments in VFP registers (armhf).
if "$readelf" -h "$stripped" | grep -q 'Machine: *ARM$' &&
    ! "$readelf" -A "$stripped" | grep -q 'Tag_ABI_VFP_args: VFP registers'; then
    echo "FAIL: the ARM updater is not built for the hard-float ABI"
    failed=1
fi

# grep reads to the end: one that stopped at the match would leave strings with SIGPIPE.
if strings -a "$stripped" | grep -xF -- "$version_text" >/dev/null; then
    echo "version string: $version_text"
else
    echo "FAIL: the stripped updater does not carry the string '$version_text'"
    failed=1
fi

if [ "$limit" -gt 0 ] && [ "$size" -gt "$limit" ]; then
    echo "FAIL: $size bytes is over the limit of $limit bytes; the largest functions:"
    "$readelf" -s -W "$binary" | awk '$4 == "FUNC" {print $3, $8}' | sort -rn | head -15
    failed=1
fi
exit $failed
