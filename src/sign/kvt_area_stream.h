// The KVT_FS area as the signed build's expander reads it: for as long as the guard lives,
// g_fin is a stream over the rest of the area alone that hashes exactly the bytes it hands
// out and never moves, so the image is checked in the bytes that were expanded, not in a
// second read that the medium could answer differently.
#pragma once

#include <cstdint>
#include <cstdio>

class hashed_kvt_area {
public:
    hashed_kvt_area() = default;
    ~hashed_kvt_area();
    hashed_kvt_area(const hashed_kvt_area&) = delete;
    hashed_kvt_area& operator=(const hashed_kvt_area&) = delete;

    // With g_fin just past the area's magic, which has been read and checked: hashes the
    // magic and puts a hashing stream over the rest of the area in place of g_fin. A
    // status other than ST_OK has been traced.
    int open(const char* magic, uint32_t magic_size);
    // Hashes what the expander left of the area and compares with the signed hash.
    int finish_and_compare();

    // The image file. A path that is a regular file, or where there is none, is written under
    // a fresh name beside it, and gets its own name from place_output only once the area is
    // known to be as signed: an image that was never signed is never found at the path, and
    // an earlier image stays until it is replaced whole. Anything else at the path (a
    // device, a FIFO, a link) is written directly, as the unsigned build does. errno tells
    // why when it is null.
    FILE* open_output(const char* path);
    // True when the image has its name; a false rename leaves errno.
    bool place_output(const char* path);

private:
    FILE* packet_ = nullptr;   // the packet stream, given back to g_fin at the end
    FILE* area_ = nullptr;
    const char* unplaced_ = nullptr;   // the fresh name, until the image takes its own
};
