#!/usr/bin/env bash
# Writes the packages' Debian changelog from CHANGELOG.md: one entry for each released
# section ("## [1.0.0] - 2026-12-21"), newest first, its items wrapped to 80 columns, with
# the markup of backticks, emphasis and links taken out. "Unreleased" belongs to no version
# and stays out. The newest released section must be the version being packaged.
# usage: changelog.sh CHANGELOG.md VERSION PACKAGE MAINTAINER OUT
set -euo pipefail
source_file=$1 version=$2 package=$3 maintainer=$4 out=$5

newest=$(sed -n 's/^## \[\([0-9][^]]*\)\] - [0-9-]*$/\1/p' "$source_file" | head -n 1)
if [ "$newest" != "$version" ]; then
    echo "changelog.sh: the newest released section of $source_file is '${newest:-none}'," \
        "not the version $version being packaged" >&2
    exit 1
fi

# Each section's date as Debian wants it; the time of day is not recorded.
debian_date() { LC_ALL=C date -u -R -d "$1 00:00:00 UTC"; }

sections=$(sed -n 's/^## \[\([0-9][^]]*\)\] - \([0-9-]*\)$/\1 \2/p' "$source_file")
dates=""
while read -r section_version section_date; do
    dates+="$section_version $(debian_date "$section_date")"$'\n'
done <<<"$sections"

awk -v package="$package" -v maintainer="$maintainer" -v dates="$dates" '
    function plain(text) {
        gsub(/`/, "", text)
        gsub(/\*\*/, "", text)
        text = without_links(text)
        return text
    }
    # [text](target) becomes text.
    function without_links(text,    out, start) {
        out = ""
        while (match(text, /\[[^]]*\]\([^)]*\)/)) {
            start = substr(text, RSTART, RLENGTH)
            sub(/\]\(.*$/, "", start)
            out = out substr(text, 1, RSTART - 1) substr(start, 2)
            text = substr(text, RSTART + RLENGTH)
        }
        return out text
    }
    function emit_item(    words, n, i, line, prefix) {
        if (item == "") return
        n = split(plain(item), words, /[ \t]+/)
        prefix = "  * "
        line = ""
        for (i = 1; i <= n; i++) {
            if (words[i] == "") continue
            if (line != "" && length(prefix line " " words[i]) > 80) {
                print prefix line
                prefix = "    "
                line = ""
            }
            line = line == "" ? words[i] : line " " words[i]
        }
        if (line != "") print prefix line
        item = ""
    }
    function close_entry() {
        emit_item()
        if (open) printf "\n -- %s  %s\n", maintainer, date_of[version]
        open = 0
    }
    BEGIN {
        n = split(dates, rows, "\n")
        for (i = 1; i <= n; i++) if (rows[i] != "") date_of[substr(rows[i], 1, index(rows[i], " ") - 1)] = substr(rows[i], index(rows[i], " ") + 1)
    }
    /^## \[/ {
        close_entry()
        if ($0 !~ /^## \[[0-9][^]]*\] - [0-9-]+$/) { skipping = 1; next }
        skipping = 0
        version = $2
        gsub(/[][]/, "", version)
        if (entries++) print ""
        printf "%s (%s) unstable; urgency=medium\n\n", package, version
        open = 1
        category = ""
        next
    }
    skipping || !open { next }
    /^### / { emit_item(); category = substr($0, 5); next }
    /^[-*] / {
        emit_item()
        item = substr($0, 3)
        if (category != "" && category != "Added") item = category ": " item
        next
    }
    /^[ \t]+[^ \t]/ && item != "" { item = item " " $0; next }
    /^[ \t]*$/ { emit_item(); next }
    { emit_item(); item = $0 }
    END { close_entry() }
' "$source_file" > "$out"
