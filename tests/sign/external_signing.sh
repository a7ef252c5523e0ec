#!/usr/bin/env bash
# Signing away from the build machine, end to end, as a release machine does it: quor_mkpacket
# --to-sign writes the message, a signer that holds the key signs it (openssl pkeyutl with a key
# of openssl's, or pkcs11-tool with a key that lives in a PKCS#11 token), --attach-signature
# completes the packet, and the signed updater, which trusts these keys' public halves, takes it
# on the simulated board and programs it. What is not signed by a trusted key it refuses.
# usage: external_signing.sh openssl|token MKPACKET BOARD UPDATER KEYS_DIR SCRATCH_DIR
# KEYS_DIR holds the keys of release_keys.sh; $QUOR_FWUPD, when set, names the updater instead
# (a cross-built one). Exit 0 passed, 77 skipped (the token case without a token, saying why),
# anything else failed.
set -uo pipefail
signer=$1 mkpacket=$(realpath "$2") board=$(realpath "$3") updater=$(realpath "${QUOR_FWUPD:-$4}")
keys=$(realpath "$5") scratch=$6
source "$(dirname "$(realpath "$0")")/release_keys.sh"

failed=0
fail() { echo "FAIL: $*"; failed=1; }
ok() { echo "ok   $*"; }

# run COMMAND...: its exit value in $rc, what it printed in $out.
run() {
    out=$("$@" 2>&1)
    rc=$?
}
# expect WANTED_EXIT WHAT COMMAND...
expect() {
    local wanted=$1 what=$2
    shift 2
    run "$@"
    if [ "$rc" = "$wanted" ]; then ok "$what"; else fail "$what: exit $rc, not $wanted: $out"; fi
}

# on_board NAME PACKET: the updater runs the whole packet on a fresh board in board-NAME.
on_board() {
    local dir=$scratch/board-$1
    rm -rf "$dir" && mkdir -p "$dir" && cp "$2" "$dir/packet.pTFT"
    run "$board" --workdir "$dir" -- "$updater" -exec_all -kvt=/tmp/kvt.img packet.pTFT
}

# Flash and /tmp hold what the packet brings.
programmed() {
    local dir=$scratch/board-$1
    cmp -s -n "$(stat -c %s kernel.bin)" kernel.bin "$dir/flash1.img" &&
        cmp -s -n "$(stat -c %s rootfs.bin)" rootfs.bin "$dir/flash2.img" &&
        [ "$(stat -c %s "$dir/tmp/fwupd.result" 2>/dev/null)" = 9 ]
}

takes() {
    on_board "$1" "$2"
    if [ "$rc" = 0 ] && programmed "$1"; then
        ok "the signed updater takes $2 and programs it"
    else
        fail "the signed updater on $2: exit $rc, flash or result file not as the packet brings: $out"
    fi
}

# refuses NAME PACKET MESSAGE: exit 1 with the message, flash still erased, nothing in /tmp.
refuses() {
    local dir=$scratch/board-$1
    on_board "$1" "$2"
    if [ "$rc" = 1 ] && grep -qF "$3" <<<"$out" && cmp -s "$dir/flash1.img" erased1.img &&
        [ -z "$(ls -A "$dir/tmp")" ]; then
        ok "the signed updater refuses $2: $3"
    else
        fail "the signed updater on $2: exit $rc, not 1 with '$3' and nothing written: $out"
    fi
}

rm -rf "$scratch" && mkdir -p "$scratch" && cd "$scratch" || exit 1
(yes kernel || true) | head -c 300000 > kernel.bin
(yes rootfs || true) | head -c 200000 > rootfs.bin
(yes image || true) | head -c 100000 > image.bin
head -c $((3 * 1024 * 1024)) /dev/zero | tr '\0' '\377' > erased1.img
expect 0 "an unsigned packet" "$mkpacket" -o plain.pTFT --vers 3.01a --image linx:0xF0100000:kernel.bin \
    --image rtfs:0xF0400000:rootfs.bin --kvt-image image.bin --kvt-fix-sum
expect 0 "--to-sign writes the message" "$mkpacket" --to-sign plain.pTFT -o plain.tbs

openssl_case() {
    expect 0 "openssl pkeyutl signs the message" \
        openssl pkeyutl -sign -rawin -inkey "$keys/release.pem" -in plain.tbs -out openssl.sig
    expect 0 "--attach-signature takes openssl's signature with its PEM public key" \
        "$mkpacket" --attach-signature plain.pTFT openssl.sig --key "$keys/release.pub.pem" -o openssl.pTFT
    expect 0 "--list --key with the PEM public key verifies it" \
        "$mkpacket" --list openssl.pTFT --key "$keys/release.pub.pem"
    expect 0 "--sign-packet with openssl's PEM secret key" \
        "$mkpacket" --sign-packet plain.pTFT -o direct.pTFT --sign "$keys/release.pem"
    if cmp -s openssl.pTFT direct.pTFT; then ok "both ways give the same bytes"; else fail "--sign-packet and the two steps differ"; fi
    takes openssl openssl.pTFT
    refuses plain plain.pTFT "[fwu] ***E: packet carries no signature"

    # A key of openssl's that the updater does not trust, and a signature of the wrong key.
    openssl genpkey -algorithm ed25519 -out other.pem && openssl pkey -in other.pem -pubout -out other.pub.pem &&
        openssl pkeyutl -sign -rawin -inkey other.pem -in plain.tbs -out other.sig || fail "openssl makes no other key"
    expect 0 "--attach-signature of an untrusted key, with its own public key" \
        "$mkpacket" --attach-signature plain.pTFT other.sig --key other.pub.pem -o other.pTFT
    refuses other other.pTFT "[fwu] ***E: packet not signed by a trusted key"
    expect 2 "--attach-signature refuses a signature of another key" \
        "$mkpacket" --attach-signature plain.pTFT other.sig --key "$keys/release.pub.pem" -o wrong.pTFT
    [ -e wrong.pTFT ] && fail "a packet was written with a signature that does not verify"
}

token_case() {
    if [ ! -f "$keys/token.pub.pem" ]; then
        echo "skipped: no PKCS#11 token: $(cat "$keys/token.skipped" 2>/dev/null || echo "none made in $keys")"
        exit 77
    fi
    run token_tool "$keys" --login --pin "$TOKEN_PIN" --list-objects --type privkey
    if grep -q "never extractable" <<<"$out"; then ok "the token's secret key never leaves it"; else fail "the token's key: $out"; fi
    expect 0 "pkcs11-tool signs the message inside the token" \
        token_tool "$keys" --login --pin "$TOKEN_PIN" --sign --mechanism EDDSA --id "$TOKEN_KEY_ID" -i plain.tbs \
        -o token.sig
    expect 0 "--attach-signature takes the token's signature with its exported public key" \
        "$mkpacket" --attach-signature plain.pTFT token.sig --key "$keys/token.pub.pem" -o token.pTFT
    expect 0 "--list --key with the token's public key verifies it" \
        "$mkpacket" --list token.pTFT --key "$keys/token.pub.pem"
    expect 1 "--list --key with the openssl key does not" "$mkpacket" --list token.pTFT --key "$keys/release.pub.pem"
    takes token token.pTFT
}

case $signer in
    openssl) openssl_case ;;
    token) token_case ;;
    *) echo "usage: external_signing.sh openssl|token MKPACKET BOARD UPDATER KEYS_DIR SCRATCH_DIR" >&2; exit 2 ;;
esac
exit $failed
