// --list: the header and the directory as the check reads them, which is how the updater
// reads them, each payload's state, what the board would refuse, and a line on the signature.
// Its verdict is the one of `--check FILE -list`.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "md5/md5.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "packet_check.h"
#include "packet_json.h"
#include "signing.h"

namespace {

std::string printable(const void* data, size_t size) { return listing_text(data, size); }

std::string digest_text(const uint8_t* digest) {
    std::string text;
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
        char piece[3];
        snprintf(piece, sizeof piece, "%02x", digest[i]);
        text += piece;
    }
    return text;
}

const char* payload_text(payload_state state) {
    switch (state) {
        case payload_state::sound: return " md5 ok";
        case payload_state::empty: return " empty";
        case payload_state::past_end: return " payload beyond end of file";
        case payload_state::digest_differs: return " md5 MISMATCH";
        default: return "";  // an erase entry has no payload
    }
}

void list_entry(int index, const checked_entry& c) {
    const mh_entry& e = c.entry;
    // offs counts from the MH area, as the updater's own listing shows it; file= is where
    // the payload lies in the file, as its handlers report it.
    printf("  [%d] %s offs=0x%08x file=0x%08x len=%u flash=0x%08x md5=%s%s\n", index,
           printable(e.tag, TAG_SIZE).c_str(), e.offs, c.position, uint32_t(e.len), e.flash,
           digest_text(e.md5sum).c_str(), payload_text(c.payload));
}

void list_directory_end(const bytes& file, const packet_check& check) {
    unsigned long long at = check.end_at;
    switch (check.end) {
        case directory_end::terminator: printf("  end: terminator at 0x%08llx\n", at); break;
        case directory_end::cut_short: printf("  end: the file ends inside the directory, no terminator\n"); break;
        case directory_end::not_uart_first:
            printf("  end: the first entry is \"%s\", not \"uart\": the updater reads no entry\n",
                   printable(file.data() + check.end_at, TAG_SIZE).c_str());
            break;
        case directory_end::too_many:
            printf("  end: entry %d at 0x%08llx is one more than the %d the updater reads\n", MH_MAX_ENTRIES, at,
                   MH_MAX_ENTRIES);
            break;
        case directory_end::none: break;
    }
}

// The header and the directory; false when the file is no packet.
bool list_packet_file(const std::string& path, const bytes& file, const packet_check& check) {
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    if (file.size() < size_t(KVT_HEADER_SIZE)) {
        printf("shorter than the %d-byte header: not a packet\n", KVT_HEADER_SIZE);
        return false;
    }
    printf("magic     \"%s\"%s\n", printable(file.data(), 8).c_str(), check.is_packet ? "" : ": not a packet");
    if (!check.is_packet) return false;
    const kvt_header& h = check.header;
    printf("version   \"%s\"\n", printable(h.version, strlen(h.version)).c_str());
    printf("hardware  %02x %02x %02x %02x\n", h.hardware[0], h.hardware[1], h.hardware[2], h.hardware[3]);
    printf("KVT_FS    offset=0x%08x len=%u\n", h.kvt_fs_offset, uint32_t(h.kvt_fs_len));
    printf("MH        offset=0x%08x len=%u\n", h.mh_offset, uint32_t(h.mh_len));
    if (h.mh_offset == 0) return true;
    printf("directory at 0x%08x:\n", h.mh_offset);
    for (size_t i = 0; i < check.entries.size(); ++i) list_entry(int(i), check.entries[i]);
    list_directory_end(file, check);
    return true;
}

// What the board would refuse or stumble on. The signature's own line comes last, as it is.
void list_findings(const packet_check& check, const board_model& board) {
    for (const finding& f : check.findings) {
        if (f.level == finding_level::note) continue;
        if (!board.signature_line.empty() && f.text.compare(0, board.signature_line.size(), board.signature_line) == 0)
            continue;
        printf("%s: %s\n", f.level == finding_level::error ? "error" : "warning", f.text.c_str());
    }
    if (!board.signature_line.empty()) printf("%s\n", board.signature_line.c_str());
}

}  // namespace

int list_command(const std::string& path, const char* key_path, const board_model& build, bool json) {
    bytes file;
    public_key key;
    if (read_packet_and_key(path, key_path, &file, &key) != EXIT_DONE) return EXIT_NOT_A_PACKET;
    board_model board = board_trusting(file, key_path != nullptr ? &key : nullptr, build);
    updater_options options = parse_updater_options({"-list"}, path);
    packet_check check = check_packet(file, options, board);
    if (json) {
        fputs(packet_json({"list", path, file, options, board, check}).c_str(), stdout);
        return check_verdict(check);
    }
    if (list_packet_file(path, file, check)) list_findings(check, board);
    return check_verdict(check);
}
