// The component tags: four bytes, compared with all four significant, never as terminated text.
#pragma once

#include <cstring>

constexpr int TAG_SIZE = 4;

constexpr char TAG_UART[TAG_SIZE] = {'u', 'a', 'r', 't'};  // must come first in the directory
constexpr char TAG_VERS[TAG_SIZE] = {'v', 'e', 'r', 's'};  // the version record
constexpr char TAG_FWUP[TAG_SIZE] = {'f', 'w', 'u', 'p'};  // an updater to hand the run to
constexpr char TAG_LINX[TAG_SIZE] = {'l', 'i', 'n', 'x'};  // flash images
constexpr char TAG_RTFS[TAG_SIZE] = {'r', 't', 'f', 's'};
constexpr char TAG_ERAS[TAG_SIZE] = {'e', 'r', 'a', 's'};  // a flash range to erase
constexpr char TAG_SIGN[TAG_SIZE] = {'s', 'i', 'g', 'n'};  // the maker's signature

inline bool tag_equals(const char* a, const char* b) { return memcmp(a, b, TAG_SIZE) == 0; }

// The components that the component loop hands to the image handler, and to the erase handler.
inline bool is_image_tag(const char* tag) { return tag_equals(tag, TAG_LINX) || tag_equals(tag, TAG_RTFS); }
inline bool is_erase_tag(const char* tag) { return tag_equals(tag, TAG_ERAS); }

// The tags that some phase of the updater acts on.
constexpr const char* KNOWN_TAGS[] = {TAG_UART, TAG_VERS, TAG_FWUP, TAG_LINX, TAG_RTFS, TAG_ERAS};

inline bool is_known_tag(const char* tag) {
    for (const char* known : KNOWN_TAGS) {
        if (tag_equals(tag, known)) return true;
    }
    return false;
}
