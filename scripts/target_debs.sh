# Debian packages of the target's architecture, downloaded and unpacked, never installed:
# apt's own client runs over a package index of that architecture kept in a folder of
# ours, so the machine's dpkg never learns the architecture and its package lists stay as
# they are. Sourced after scripts/lib.sh.

# target_apt ARCH STATE_DIR apt-get|apt-cache ARGS...
target_apt() {
    local arch=$1 state tool=$3
    state=$(realpath -m "$2")
    shift 3
    mkdir -p "$state/lists/partial" "$state/cache/archives/partial"
    [ -f "$state/status" ] || : > "$state/status"
    "$tool" -o Dir::State="$state" -o Dir::State::Lists="$state/lists" -o Dir::State::status="$state/status" \
        -o Dir::Cache="$state/cache" -o APT::Architecture="$arch" -o APT::Architectures="$arch" \
        -o DPkg::Lock::Timeout=900 "$@"
}

# The index is fetched once per state folder (again when QUOR_APT_UPDATE is set).
target_apt_update() {
    local arch=$1 state=$2
    [ -f "$state/.updated" ] && [ -z "${QUOR_APT_UPDATE:-}" ] && return 0
    [ "$(id -u)" -eq 0 ] || return 1
    target_apt "$arch" "$state" apt-get update -qq && : > "$state/.updated"
}

# target_debs_download ARCH STATE_DIR DEST PACKAGE...: the packages' current .deb files
# into DEST, those already there kept. Non-zero when one cannot be had.
target_debs_download() {
    local arch=$1 state dest
    state=$(realpath -m "$2")
    dest=$(realpath -m "$3")
    shift 3
    local missing=() pkg
    mkdir -p "$dest"
    for pkg in "$@"; do
        compgen -G "$dest/${pkg}_*_$arch.deb" >/dev/null || compgen -G "$dest/${pkg}_*_all.deb" >/dev/null ||
            missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    target_apt_update "$arch" "$state" || return 1
    # apt-get warns that root downloads into a folder its sandbox user cannot write.
    (cd "$dest" && target_apt "$arch" "$state" apt-get download -q "${missing[@]}") > "$dest/download.log" 2>&1 || {
        cat "$dest/download.log" >&2
        return 1
    }
}
