# The signed leg's release keys, made as a board maker makes them without quor_mkpacket: an
# Ed25519 key of openssl's, and a key pair generated inside a PKCS#11 token, whose secret never
# leaves it (SoftHSM2 stands in for the hardware token; pkcs11-tool drives it as it drives
# one). Sourced by scripts/legs/35-signed.sh, which makes the keys once per build folder, and by
# external_signing.sh, which signs with them. In a keys folder:
#   release.pem, release.pub.pem   the openssl key, PKCS#8 and SubjectPublicKeyInfo
#   token/                         the token: softhsm2.conf and its store
#   token.pub.pem                  the token's public key, exported and made PEM by openssl
#   token.skipped                  instead of the token: why there is none

readonly TOKEN_LABEL=quor-release TOKEN_PIN=1234 TOKEN_SO_PIN=12345678 TOKEN_KEY_ID=01

# The SoftHSM2 module as Debian installs it; nothing when there is none.
softhsm_module() {
    local module
    for module in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
        [ -f "$module" ] && { echo "$module"; return; }
    done
}

# token_tool KEYS_DIR ARGS...: pkcs11-tool on the token of KEYS_DIR.
token_tool() {
    local keys=$1
    shift
    SOFTHSM2_CONF=$keys/token/softhsm2.conf pkcs11-tool --module "$(softhsm_module)" "$@"
}

make_openssl_key() {
    local keys=$1
    openssl genpkey -algorithm ed25519 -out "$keys/release.pem" &&
        openssl pkey -in "$keys/release.pem" -pubout -out "$keys/release.pub.pem"
}

# A fresh token with one Ed25519 key pair, and its public key as KEYS_DIR/token.pub.pem. What
# the token software prints goes to standard output.
make_token_key() {
    local keys=$1
    local token=$keys/token
    rm -rf "$token" "$keys/token.pub.pem" "$keys/token.skipped"
    mkdir -p "$token/store"
    printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
        "$(realpath "$token/store")" > "$token/softhsm2.conf"
    SOFTHSM2_CONF=$token/softhsm2.conf softhsm2-util --init-token --free --label "$TOKEN_LABEL" \
        --pin "$TOKEN_PIN" --so-pin "$TOKEN_SO_PIN" &&
        token_tool "$keys" --login --pin "$TOKEN_PIN" --keypairgen --key-type EC:edwards25519 \
            --id "$TOKEN_KEY_ID" --label release &&
        token_tool "$keys" --read-object --type pubkey --id "$TOKEN_KEY_ID" -o "$token/exported.pub" &&
        # pkcs11-tool exports PEM or DER, as its version has it; openssl reads either.
        openssl pkey -pubin -in "$token/exported.pub" -out "$keys/token.pub.pem"
}
