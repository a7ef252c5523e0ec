#include "sign_placement.h"

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lz/lz77_format.h"
#include "packet/packet.h"
#include "sign/signature_layout.h"

namespace {

// Bytes of the file from start to just before end.
struct area {
    uint64_t start = 0;
    uint64_t end = 0;
    bool empty() const { return start == end; }
};

bool overlaps(const area& a, const area& b) { return !a.empty() && !b.empty() && a.start < b.end && b.start < a.end; }

bool fail(std::string* error, const std::string& reason) {
    *error = reason;
    return false;
}

uint8_t* entry_at(bytes* file, const directory_view& view, uint32_t index) {
    return file->data() + view.mh_offset + uint64_t(index) * MH_ENTRY_SIZE;
}
const uint8_t* entry_at(const bytes& file, const directory_view& view, uint32_t index) {
    return file.data() + view.mh_offset + uint64_t(index) * MH_ENTRY_SIZE;
}

// The bytes an entry's payload takes; none for an "eras" entry, whose len is a flash range.
area payload_area(const bytes& file, const directory_view& view, uint32_t index) {
    const uint8_t* e = entry_at(file, view, index);
    if (is_erase_tag(reinterpret_cast<const char*>(e))) return {};
    uint64_t start = uint32_t(view.mh_offset + read_le32(e + ENTRY_AT_OFFS));
    return {start, start + read_le32(e + ENTRY_AT_LEN)};
}

area kvt_fs_area(const bytes& file) {
    uint64_t start = read_le32(file.data() + HEADER_AT_KVT_FS_OFFSET);
    if (start == 0) return {};
    return {start, start + read_le32(file.data() + HEADER_AT_KVT_FS_LEN)};
}

// The header and the directory as they stand once the "sign" entry is in it: bytes that
// signing rewrites, so that no payload may share them.
area header_area() { return {0, KVT_HEADER_SIZE}; }
area directory_area(const directory_view& view, uint32_t count) {
    return {view.mh_offset, view.mh_offset + uint64_t(count + 1) * MH_ENTRY_SIZE};
}

// Why an area cannot stay as it is or be moved; empty when it can.
std::string area_fault(const bytes& file, const area& a, const directory_view& view, const area& room,
                       const std::string& name) {
    if (a.empty()) return "";
    if (a.end > file.size()) return name + " runs past the end of the file";
    area rewritten_entries = {view.mh_offset, room.start};
    if (overlaps(a, header_area()) || overlaps(a, rewritten_entries))
        return name + " shares bytes with the header or the directory, which signing rewrites";
    return "";
}

// Every area that the packet's entries and header name lies in the file, apart from the header
// and the directory; the payload of the "sign" entry being replaced is not looked at.
std::string areas_fault(const bytes& file, const directory_view& view, const area& room) {
    std::string fault = area_fault(file, kvt_fs_area(file), view, room, "the KVT_FS area");
    for (uint32_t i = 0; fault.empty() && i < view.count; ++i) {
        if (int(i) == view.sign_index) continue;
        fault = area_fault(file, payload_area(file, view, i), view, room, "the payload of " + entry_name(file, view, i));
    }
    return fault;
}

// An area copied to the end of the file. Entries that name the same bytes follow one copy.
struct moved_area {
    area from;
    uint64_t to;
};

uint64_t move_to_end(const bytes& original, const area& a, bytes* packet, std::vector<moved_area>* moved) {
    for (const moved_area& m : *moved) {
        if (m.from.start == a.start && m.from.end == a.end) return m.to;
    }
    uint64_t to = packet->size();
    packet->insert(packet->end(), original.begin() + std::ptrdiff_t(a.start), original.begin() + std::ptrdiff_t(a.end));
    moved->push_back({a, to});
    return to;
}

// Makes room for the new "sign" entry in the old terminator's 64 bytes and for the tag of the
// terminator after it, the only bytes of a terminator that the reader looks at; the rest of it
// may go on holding what it holds. The areas that lie in those 68 bytes go to the end of the
// file, the KVT_FS area first and then the payloads in directory order. A file that ends
// before the new terminator does is filled up to it, since the reader reads it whole.
void make_room(const bytes& original, const directory_view& view, const area& room, bytes* packet) {
    uint64_t terminator_end = room.start + 2 * MH_ENTRY_SIZE;
    if (packet->size() < terminator_end) packet->resize(terminator_end, 0);
    std::vector<moved_area> moved;
    area kvt_fs = kvt_fs_area(original);
    if (overlaps(kvt_fs, room))
        write_le32(packet->data() + HEADER_AT_KVT_FS_OFFSET, uint32_t(move_to_end(original, kvt_fs, packet, &moved)));
    for (uint32_t i = 0; i < view.count; ++i) {
        area payload = payload_area(original, view, i);
        if (!overlaps(payload, room)) continue;
        uint64_t to = move_to_end(original, payload, packet, &moved);
        write_le32(entry_at(packet, view, i) + ENTRY_AT_OFFS, uint32_t(to - view.mh_offset));
    }
    memset(packet->data() + room.start, 0, size_t(room.end - room.start));
    memcpy(packet->data() + room.start, TAG_SIGN, TAG_SIZE);
}

// Whether the "sign" payload being replaced can take the new one where it is: the same size,
// in the file, and sharing no byte with the header, the directory, the KVT_FS area or any
// other payload.
bool fits_in_place(const bytes& file, const directory_view& view, uint32_t size) {
    area own = payload_area(file, view, uint32_t(view.sign_index));
    if (own.end - own.start != size || own.end > file.size()) return false;
    if (overlaps(own, header_area()) || overlaps(own, directory_area(view, view.count)) ||
        overlaps(own, kvt_fs_area(file)))
        return false;
    for (uint32_t i = 0; i < view.count; ++i) {
        if (int(i) != view.sign_index && overlaps(own, payload_area(file, view, i))) return false;
    }
    return true;
}

// mh_len, which only the listing shows, takes in what was added at the end of the file when
// the MH area reached that end.
void grow_mh_len(const bytes& original, bytes* packet, uint32_t mh_offset) {
    uint32_t mh_len = read_le32(original.data() + HEADER_AT_MH_LEN);
    if (packet->size() > original.size() && uint64_t(mh_offset) + mh_len == original.size())
        write_le32(packet->data() + HEADER_AT_MH_LEN, uint32_t(packet->size() - mh_offset));
}

}  // namespace

std::string entry_name(const bytes& file, const directory_view& view, uint32_t index) {
    const uint8_t* e = entry_at(file, view, index);
    std::string tag;
    for (int i = 0; i < TAG_SIZE; ++i) tag += e[i] >= 0x20 && e[i] < 0x7F ? char(e[i]) : '?';
    return "entry " + std::to_string(index) + " (" + tag + ")";
}

std::string kvt_fs_signing_fault(uint32_t kvt_fs_offset, uint32_t kvt_fs_len) {
    // The signed updater hashes the area behind its magic; one shorter than that it refuses.
    if (kvt_fs_offset == 0 || kvt_fs_len >= sizeof KVT_FS_MAGIC) return "";
    char fault[160];
    snprintf(fault, sizeof fault,
             "the KVT_FS area at 0x%08X has kvt_fs_len %u, shorter than its \"LZ77\" magic, and the signed updater "
             "refuses such a packet",
             unsigned(kvt_fs_offset), unsigned(kvt_fs_len));
    return fault;
}

bool read_directory(const bytes& file, directory_view* view) {
    *view = directory_view();
    if (file.size() < size_t(KVT_HEADER_SIZE)) return false;
    view->mh_offset = read_le32(file.data() + HEADER_AT_MH_OFFSET);
    if (view->mh_offset == 0) return true;
    for (uint64_t at = view->mh_offset;; at += MH_ENTRY_SIZE) {
        if (at + MH_ENTRY_SIZE > file.size()) return false;
        const uint8_t* e = file.data() + at;
        switch (classify_directory_entry(e, int(view->count))) {
            case directory_step::end: return true;
            case directory_step::not_uart_first:
            case directory_step::too_many: return false;
            case directory_step::entry: break;
        }
        if (view->sign_index < 0 && tag_equals(reinterpret_cast<const char*>(e), TAG_SIGN)) view->sign_index = int(view->count);
        ++view->count;
    }
}

bool place_sign_entry(const bytes& original, sign_placement* placement, std::string* error) {
    if (original.size() < size_t(KVT_HEADER_SIZE) || !header_magic_matches(original.data()))
        return fail(error, "the file is no packet (shorter than the header, or not the magic \"Quor KVT\")");
    directory_view view;
    if (!read_directory(original, &view)) return fail(error, "the updater refuses its directory or cannot read it whole");
    if (view.mh_offset == 0) return fail(error, "the packet has no directory (mh_offset 0) to hold a \"sign\" entry");
    // A "sign" entry first would be the one the updater requires to be "uart".
    if (view.count == 0) return fail(error, "the directory is empty, and its first entry must be \"uart\"");
    bool adding = view.sign_index < 0;
    uint32_t count = view.count + (adding ? 1 : 0);
    if (count > uint32_t(MH_MAX_ENTRIES)) {
        return fail(error, "the directory has " + std::to_string(MH_MAX_ENTRIES) +
                               " entries, the most the updater reads, and no room for a \"sign\" entry");
    }
    uint64_t terminator_at = view.mh_offset + uint64_t(view.count) * MH_ENTRY_SIZE;
    area room = {terminator_at, terminator_at + (adding ? MH_ENTRY_SIZE + TAG_SIZE : 0)};
    if (overlaps(directory_area(view, count), header_area()))
        return fail(error, "the directory shares bytes with the header");
    std::string fault = kvt_fs_signing_fault(read_le32(original.data() + HEADER_AT_KVT_FS_OFFSET),
                                             read_le32(original.data() + HEADER_AT_KVT_FS_LEN));
    if (fault.empty()) fault = areas_fault(original, view, room);
    if (!fault.empty()) return fail(error, fault);

    placement->packet = original;
    bytes& packet = placement->packet;
    uint32_t size = signature_payload_size(count);
    uint64_t at;
    if (adding) {
        make_room(original, view, room, &packet);
        at = packet.size();
        packet.resize(at + size, 0);
    } else if (fits_in_place(original, view, size)) {
        at = payload_area(original, view, uint32_t(view.sign_index)).start;
        memset(packet.data() + at, 0, size);
    } else {
        at = packet.size();
        packet.resize(at + size, 0);
    }
    if (packet.size() > UINT32_MAX) return fail(error, "the signed packet would outgrow the 4 GiB that 32-bit offsets reach");

    placement->view = view;
    placement->view.count = count;
    if (adding) placement->view.sign_index = int(view.count);
    uint8_t* entry = entry_at(&packet, placement->view, uint32_t(placement->view.sign_index));
    write_le32(entry + ENTRY_AT_OFFS, uint32_t(at - view.mh_offset));
    write_le32(entry + ENTRY_AT_LEN, size);
    memset(entry + ENTRY_AT_MD5SUM, 0, 16);
    placement->payload_at = uint32_t(at);
    grow_mh_len(original, &packet, view.mh_offset);
    return true;
}
