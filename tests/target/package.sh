#!/usr/bin/env bash
# Install tree and Debian packages of a finished build: what goes where, built for which
# machine, the libraries they depend on, lintian's verdict, manual pages that render
# without a warning, and the installed board running the installed updater with the
# core-driver stand-in and reading its log with the installed decoder.
# usage: package.sh CMAKE CPACK READELF BUILD_DIR SCRATCH_DIR [SIGNING_KEY]
# A signed build names the secret key of one of its trusted keys, with which the sample
# packet is signed.
set -euo pipefail
cmake=$1 cpack=$2 readelf=$3 build=$4 scratch=$5 signing_key=${6:-}

failed=0
fail() { echo "FAIL: $*"; failed=1; }

rm -rf "$scratch" && mkdir -p "$scratch"

# The Debian architecture that the built updater belongs to, from its ELF header.
machine=$("$readelf" -h "$build/src/quor_fwupd" | sed -n 's/^ *Machine: *//p')
case $machine in
    ARM) arch=armhf ;;
    *X86-64*) arch=amd64 ;;
    PowerPC) arch=powerpc ;;
    AArch64) arch=arm64 ;;
    *) echo "FAIL: no Debian architecture known for machine '$machine'"; exit 1 ;;
esac
echo "machine: $machine, architecture: $arch"

updater_files=(./usr/sbin/quor_fwupd ./usr/share/man/man8/quor_fwupd.8.gz
               ./usr/share/doc/quor-fwupd/copyright ./usr/share/doc/quor-fwupd/changelog.gz)
tools_files=(./usr/bin/quor_mkpacket ./usr/bin/quor_board ./usr/libexec/quor_fwupd/libquor_core_standin.so
             ./usr/libexec/quor_fwupd/quor_board_inside ./usr/libexec/quor_fwupd/quor_core_decode
             ./usr/share/man/man1/quor_mkpacket.1.gz ./usr/share/man/man1/quor_board.1.gz
             ./usr/share/doc/quor-fwupd-tools/copyright ./usr/share/doc/quor-fwupd-tools/changelog.gz)

# cmake --install: sbin for the updater, bin for the tools, the pages beside them.
"$cmake" --install "$build" --prefix "$scratch/install" --strip >/dev/null
for f in "${updater_files[@]}" "${tools_files[@]}"; do
    [ -f "$scratch/install/${f#./usr/}" ] || fail "cmake --install left out ${f#./usr/}"
done

# Under Make, cpack first runs "make preinstall", which builds everything; this check runs
# among the tests of a finished build and must not start a build beside them. Ninja has no such
# step, and the install scripts that cpack runs are the same for every generator.
(cd "$scratch" && "$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
    -D CPACK_CMAKE_GENERATOR=Ninja >/dev/null)

# The package's regular files, as "mode path" lines.
package_files() { dpkg-deb -c "$1" | awk '$1 ~ /^-/ {print $1, $6}' | sort; }

check_package() {
    local deb=$1; shift
    local want=("$@")
    if [ ! -f "$deb" ]; then fail "no package $(basename "$deb")"; return; fi
    local got
    got=$(package_files "$deb")
    echo "--- $(basename "$deb")"; echo "$got"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb") is not for $arch"
    local expected="" f mode
    for f in "${want[@]}"; do
        case $f in */bin/* | */sbin/* | */libexec/quor_fwupd/quor_*) mode=-rwxr-xr-x ;; *) mode=-rw-r--r-- ;; esac
        expected+="$mode $f"$'\n'
    done
    [ "$got" = "$(printf '%s' "$expected" | sort)" ] || fail "$(basename "$deb") holds other files than expected"
}

version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
updater_deb=$scratch/deb/quor-fwupd_${version}_${arch}.deb
tools_deb=$scratch/deb/quor-fwupd-tools_${version}_${arch}.deb
check_package "$updater_deb" "${updater_files[@]}"
check_package "$tools_deb" "${tools_files[@]}"

root=$scratch/root
mkdir -p "$root"
for deb in "$updater_deb" "$tools_deb"; do [ -f "$deb" ] && dpkg-deb -x "$deb" "$root"; done

# The packaged updater is the one built here, stripped and for the right machine.
if [ -f "$root/usr/sbin/quor_fwupd" ]; then
    [ "$("$readelf" -h "$root/usr/sbin/quor_fwupd" | sed -n 's/^ *Machine: *//p')" = "$machine" ] \
        || fail "the packaged updater is not built for $machine"
    "$readelf" -S -W "$root/usr/sbin/quor_fwupd" | grep -q '\.symtab' && fail "the packaged updater is not stripped"
fi

# The C library in at least the version whose symbols the packaged binaries use, so that a
# package refuses to install where they cannot run; the board's command needs its tools.
newest_glibc() {
    "$readelf" -V -W "$@" | { grep -o 'Name: GLIBC_[0-9.]*' || true; } | sed 's/.*GLIBC_//' | sort -V | tail -1
}
check_depends() {
    local deb=$1 wanted_start=$2; shift 2
    [ -f "$deb" ] || return 0
    local depends glibc
    depends=$(dpkg-deb -f "$deb" Depends)
    glibc=$(newest_glibc "$@")
    echo "$(basename "$deb"): Depends: $depends (newest C library symbols: GLIBC_$glibc)"
    [ -n "$glibc" ] && grep -q "libc6 (>= $glibc)" <<<"$depends" ||
        fail "$(basename "$deb") does not depend on libc6 (>= $glibc)"
    [[ $depends == "$wanted_start"* ]] || fail "$(basename "$deb") does not depend on $wanted_start first"
    local unversioned
    unversioned=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//' | grep -E '^lib[^ ]*$' || true)
    [ -z "$unversioned" ] && return
    fail "$(basename "$deb") depends on libraries without a version: $unversioned"
}
check_depends "$updater_deb" "libc6 (>=" "$root/usr/sbin/quor_fwupd"
check_depends "$tools_deb" "bash (>= 4.4), util-linux (>= 2.27), mount, " \
    "$root/usr/bin/quor_mkpacket" "$root/usr/libexec/quor_fwupd/libquor_core_standin.so" \
    "$root/usr/libexec/quor_fwupd/quor_core_decode"

# lintian, at error and warning level (the legs install it).
if command -v lintian >/dev/null; then
    for deb in "$updater_deb" "$tools_deb"; do
        [ -f "$deb" ] || continue
        if lintian --fail-on error,warning "$deb" >"$scratch/lintian.out" 2>&1; then
            echo "lintian $(basename "$deb"): clean at error and warning level"
        else
            fail "lintian $(basename "$deb"):"$'\n'"$(cat "$scratch/lintian.out")"
        fi
    done
else
    echo "lintian is not installed: the packages are not checked by it (the legs install it)"
fi

# Every page renders without a warning and has the sections that a reader looks for.
for page in "$root"/usr/share/man/man*/*.gz; do
    [ -f "$page" ] || continue
    name=$(basename "$page" .gz)
    if ! text=$(MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err"); then
        fail "man -l $name failed: $(cat "$scratch/man.err")"
        continue
    fi
    [ -s "$scratch/man.err" ] && fail "man -l $name warns: $(cat "$scratch/man.err")"
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" FILES EXAMPLES; do
        grep -qx "$section" <<<"$text" || fail "$name has no $section section"
    done
    grep -q "^       ${name%.*} - " <<<"$text" ||
        fail "$name does not name ${name%.*} in its NAME line"
    echo "rendered $name: $(wc -l <<<"$text") lines"
done

# The installed board finds its installed parts: the records that the stand-in keeps are, to
# the byte, what the same run prints on standard output without the driver, after the line
# that reports the driver missing; and so is what the decoder reads back from them.
board_run() {
    local name=$1; shift
    env -u QUOR_CORE_STANDIN "$root/usr/bin/quor_board" --workdir "$run" "$@" \
        -- "$root/usr/sbin/quor_fwupd" -list -exec_all sample.pTFT >"$run/$name.out" 2>"$run/$name.err"
}
run=$scratch/run
mkdir -p "$run"
if [ -x "$root/usr/bin/quor_board" ] && [ -x "$root/usr/sbin/quor_fwupd" ]; then
    head -c 70000 /dev/zero | tr '\0' 'Q' >"$run/image.bin"
    "$root/usr/bin/quor_mkpacket" -o "$run/sample.pTFT" --vers 3.01 --image "linx:0xF0100000:$run/image.bin" \
        ${signing_key:+--sign "$signing_key"} >/dev/null ||
        fail "the installed quor_mkpacket cannot build a packet"
    plain=0 core=0 text=0
    board_run plain || plain=$?
    board_run core --core-log core.log || core=$?
    board_run text --core-text || text=$?
    if [ "$plain" -eq 125 ] && grep -q "namespace" "$run/plain.err"; then
        echo "the installed board cannot run here: $(cat "$run/plain.err")"
    elif [ "$plain" -ne 0 ] || [ "$core" -ne 0 ] || [ "$text" -ne 0 ]; then
        fail "the installed board ended with $plain, with --core-log $core, with --core-text $text:" \
            "$(cat "$run/plain.err" "$run/core.err" "$run/text.err")"
    else
        size=$(stat -c %s "$run/core.log" 2>/dev/null || echo 0)
        [ -s "$run/core.out" ] && fail "with --core-log the updater still printed: $(cat "$run/core.out")"
        # A record is a zero word and the text, zero-filled to 260 bytes.
        if [ "$size" -eq 0 ] || [ $((size % 260)) -ne 0 ]; then
            fail "the core log has $size bytes, not a whole number of 260-byte records"
        elif [ "$(tr -d '\0' <"$run/core.log")" != "$(tail -n +2 "$run/plain.out")" ]; then
            fail "the stand-in's records differ from the plain run's output"
        elif [ "$(cat "$run/text.out")" != "$(tail -n +2 "$run/plain.out")" ]; then
            fail "the installed board's --core-text differs from the plain run's output"
        else
            echo "installed board with --core-log: $((size / 260)) records, the same text as the plain run" \
                "and as --core-text reads back"
        fi
    fi
fi

# The installed builder's signing steps: with libsodium, --to-sign writes the message that a
# packet's signature covers, 100 bytes and 64 for each entry ("uart", "vers" and the "sign"
# entry it lays out); without, it says that it cannot sign, and writes nothing.
if [ -x "$root/usr/bin/quor_mkpacket" ]; then
    signing=$scratch/signing
    mkdir -p "$signing"
    "$root/usr/bin/quor_mkpacket" -o "$signing/plain.pTFT" --vers 3.01 >/dev/null ||
        fail "the installed quor_mkpacket cannot build a packet to sign"
    to_sign=("$root/usr/bin/quor_mkpacket" --to-sign "$signing/plain.pTFT" -o "$signing/plain.tbs")
    # The help is read whole first: grep -q would stop reading it early, and under pipefail the
    # builder's broken pipe would count as a builder that cannot sign.
    help=$("$root/usr/bin/quor_mkpacket" --help)
    if [[ $help == *--to-sign* ]]; then
        if "${to_sign[@]}" && [ "$(stat -c %s "$signing/plain.tbs" 2>/dev/null)" = $((100 + 3 * 64)) ]; then
            echo "installed builder: --to-sign writes the $((100 + 3 * 64))-byte message"
        else
            fail "the installed quor_mkpacket --to-sign wrote no message of $((100 + 3 * 64)) bytes"
        fi
    else
        out=$("${to_sign[@]}" 2>&1) && fail "the installed quor_mkpacket without libsodium took --to-sign"
        if [[ $out == *"built without libsodium"* ]] && [ ! -e "$signing/plain.tbs" ]; then
            echo "installed builder without libsodium: --to-sign says so"
        else
            fail "the installed quor_mkpacket without libsodium on --to-sign: $out"
        fi
    fi
fi
exit $failed
