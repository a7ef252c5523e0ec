#!/usr/bin/env bash
# Runs every example of the manual pages, of the tools' --help texts, of the README and of
# docs/*.md as written. The examples of one source run in order in one shell, as a reader
# types them into one terminal: a variable, a folder change or a file that one example makes
# is there for the next.
#
# The manual pages and --help run in a folder that holds the files they name; the updater's
# own examples run on the simulated board, with the packet on the USB stick taken from there.
# The README and docs/*.md run in a copy of the source tree with nothing added, the README
# first: its build is the build/host that the documents use, and every other file they need
# they make themselves. In a document, a fenced block marked "sh" holds examples; one right
# after the line "<!-- not run by the examples test: REASON -->" is listed with its reason
# and not run (the test legs, benchmarks); other blocks show synopses and output.
#
# An example passes when it
# - ends with 0, or with N when its line ends in the comment "# exit N: ..."; a --list or
#   --check of a packet may also end with 1, a packet that the board refuses;
# - complains of nothing, unless it is meant to fail: no tool's error line, usage text,
#   command not found or CMake error;
# - finds something to do: a ctest that runs no test, or a test program whose filter matches
#   none, fails.
#
# usage: examples_test.sh SOURCE_DIR MKPACKET BOARD UPDATER SCRATCH_DIR
set -uo pipefail
# run_examples stands last in a pipeline and records a failure in this shell's own variable.
shopt -s lastpipe
src=$(readlink -f "$1") mkpacket=$(readlink -f "$2") board=$(readlink -f "$3") updater=$(readlink -f "$4")
scratch=$(readlink -m "$5")

# An example that runs the tests (ctest -L e2e, say) meets this test again: that one has
# nothing of its own to add.
if [ -n "${QUOR_EXAMPLES_RUNNING:-}" ]; then
    echo "skipped: started by an example of an examples test already running"
    exit 77
fi
export QUOR_EXAMPLES_RUNNING=1
# The examples run as a reader runs them: the suites they start test the updater they build,
# not one that a cross leg names for its own suites.
unset QUOR_FWUPD

failed=0
fail() { echo "FAIL: $*"; failed=1; }

rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/tmp"
# The tools by their names, as the examples call them. The updater runs only on the board:
# an example that would start it on this machine, with its real /dev and /tmp, meets this.
ln -sfn "$mkpacket" "$scratch/bin/quor_mkpacket"
ln -sfn "$board" "$scratch/bin/quor_board"
cat > "$scratch/bin/quor_fwupd" <<'EOF'
#!/bin/sh
echo "quor_fwupd: error: the examples run the updater on the simulated board only" >&2
exit 1
EOF
chmod +x "$scratch/bin/quor_fwupd"
export PATH=$scratch/bin:$PATH
# mktemp and the tools' scratch files stay in the build tree.
export TMPDIR=$scratch/tmp

# tool_fixture DIR: the files that the manual pages and --help name, made before any example.
tool_fixture() {
    local dir=$1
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
        quor_mkpacket -o test.pTFT --packet-version 3.01 --vers 3.01a --image linx:0xF0100000:kernel.bin \
            --image rtfs:0xF0400000:rootfs.bin --kvt-image kvt.bin --kvt-fix-sum
        cp test.pTFT update.pTFT
        cp test.pTFT pkt/test.pTFT
    ) || fail "cannot make the files for the examples in $dir"
}

# source_copy DIR: the source tree as a reader checks it out, without build trees.
source_copy() {
    local dir=$1 entry
    mkdir -p "$dir"
    shopt -s dotglob nullglob
    for entry in "$src"/*; do
        case ${entry##*/} in build* | out | .git) continue ;; esac
        [[ $scratch/ == "$entry"/* ]] && continue
        cp -R "$entry" "$dir/" || fail "cannot copy $entry"
    done
    shopt -u dotglob nullglob
}

# The extractors print a source's examples one a line, each block ended by an empty line. A
# block that is not to run begins with a line "not run: REASON".

# Joins lines that end in a backslash with the next one.
join_lines() { awk '{ if (sub(/\\$/, "")) { line = line $0; next } print line $0; line = "" }'; }

help_examples() { "$1" --help | sed -n "/^$2$/,\$p" | sed -n 's/^  //p' | join_lines | sed 's/$/\n/'; }

# The lines between .EX and .EE, with the escapes of the page undone.
man_examples() {
    sed -n '/^\.EX$/,/^\.EE$/p' "$1" | sed '/^\.EX$/d; s/^\.EE$//; s/\\-/-/g; s/\\e/\\/g' | join_lines
}

# The fenced "sh" blocks of a Markdown file.
markdown_examples() {
    awk '
        /^<!-- not run by the examples test: .* -->$/ {
            reason = $0
            sub(/^<!-- not run by the examples test: /, "", reason)
            sub(/ -->$/, "", reason)
            next
        }
        !fence && /^```sh$/ { fence = "sh"; if (reason != "") print "not run: " reason; reason = ""; next }
        !fence && /^```/ { fence = "other"; reason = ""; next }
        fence && /^```$/ { if (fence == "sh") print ""; fence = ""; next }
        fence == "sh" && NF { print; next }
        !fence { reason = "" }
    ' "$1" | join_lines
}

# The updater goes onto the board; the packet of the stick is the one of the folder.
on_board() { sed 's|^quor_fwupd |quor_board -- ./quor_fwupd |; s|/mnt/usb1/sda1/||g'; }

# A builder made without libsodium has no signing options, and no signed build can be made;
# their examples wait for a machine that has it.
signing=0
# The help is read whole first (grep -q would stop early, and pipefail would count the broken
# pipe), and only a builder that can sign shows --sign SECRET.
[[ $("$mkpacket" --help) == *"--sign SECRET"* ]] && signing=1
needs_signing() { [[ $1 =~ --(gen-key|sign|key|sign-packet|to-sign|attach-signature)\>|QUOR_TRUSTED_KEYS ]]; }

# The session's own code: runs one example and judges it. Its names begin with _ex_, which
# no example uses.
example() {
    local _ex_command=$1 _ex_expected=$2 _ex_rc _ex_ok=1
    eval "$_ex_command" < /dev/null > "$_ex_out" 2>&1
    _ex_rc=$?
    if [ -n "$_ex_expected" ]; then
        [ "$_ex_rc" = "$_ex_expected" ] || _ex_ok=0
    else
        case $_ex_command in
            quor_mkpacket\ --list* | quor_mkpacket\ --check*) [[ $_ex_rc == [01] ]] || _ex_ok=0 ;;
            *) [ "$_ex_rc" = 0 ] || _ex_ok=0 ;;
        esac
        grep -qE '^(quor_mkpacket|quor_board|quor_fwupd): |: error:|usage:|command not found|CMake Error' "$_ex_out" &&
            _ex_ok=0
    fi
    grep -qE 'No tests were found|Running 0 tests from' "$_ex_out" && _ex_ok=0
    if [ "$_ex_ok" = 1 ]; then
        echo "ok   $_ex_name: $_ex_command"
    else
        echo "FAIL: $_ex_name: exit $_ex_rc${_ex_expected:+ (expected $_ex_expected)}: $_ex_command"
        sed 's/^/     /' "$_ex_out" | tail -n 60
        _ex_failed=1
    fi
}

# run_examples NAME DIR: the examples on standard input, in blocks, in one shell in DIR.
run_examples() {
    local name=$1 dir=$2 session=$scratch/${1//\//_}.session.sh
    local block=() line reason count=0 skipped=0
    {
        declare -f example
        printf '_ex_name=%q _ex_out=%q _ex_failed=0\n' "$name" "${session%.session.sh}.out"
        printf 'cd %q || exit 1\n' "$dir"
    } > "$session"
    # flush_block: the block's examples into the session, or each listed with why it waits.
    flush_block() {
        local why=$reason command expected
        if [ -z "$why" ] && [ "$signing" = 0 ]; then
            for command in "${block[@]}"; do needs_signing "$command" && why="the builder has no signing"; done
        fi
        for command in "${block[@]}"; do
            [[ $command =~ ^[[:space:]]*# ]] && continue
            if [ -n "$why" ]; then
                printf 'echo %q\n' "skip $name ($why): $command" >> "$session"
                skipped=$((skipped + 1))
                continue
            fi
            expected=""
            [[ $command =~ [[:space:]]#[[:space:]]*exit[[:space:]]+([0-9]+) ]] && expected=${BASH_REMATCH[1]}
            printf 'example %q %q\n' "$command" "$expected" >> "$session"
            count=$((count + 1))
        done
        block=()
        reason=""
    }
    reason=""
    while IFS= read -r line; do
        if [ -z "$line" ]; then
            flush_block
        elif [ ${#block[@]} -eq 0 ] && [[ $line == "not run: "* ]]; then
            reason=${line#not run: }
        else
            block+=("$line")
        fi
    done
    flush_block
    echo 'exit $_ex_failed' >> "$session"
    [ $((count + skipped)) -gt 0 ] || fail "$name: no examples found"
    bash "$session" || failed=1
}

tools=$scratch/tools
for source in mkpacket-help board-help quor_mkpacket.1 quor_board.1 quor_fwupd.8; do
    tool_fixture "$tools/$source"
done
help_examples "$mkpacket" "Examples:" | run_examples mkpacket-help "$tools/mkpacket-help"
help_examples "$board" "examples:" | run_examples board-help "$tools/board-help"
man_examples "$src/man/quor_mkpacket.1" | run_examples quor_mkpacket.1 "$tools/quor_mkpacket.1"
man_examples "$src/man/quor_board.1" | run_examples quor_board.1 "$tools/quor_board.1"
man_examples "$src/man/quor_fwupd.8" | on_board | run_examples quor_fwupd.8 "$tools/quor_fwupd.8"

# The documents, the README first, in one checkout.
tree=$scratch/tree
source_copy "$tree"
markdown_examples "$src/README.md" | run_examples README.md "$tree"
for doc in "$src"/docs/*.md; do
    markdown_examples "$doc" | run_examples "docs/${doc##*/}" "$tree"
done
exit $failed
