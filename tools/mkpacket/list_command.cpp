// --list: the header and the directory as the updater reads them, each payload against its
// digest, and a line on the signature.
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "commands.h"
#include "md5/md5.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "signing.h"

namespace {

std::string printable(const uint8_t* data, size_t size) {
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char piece[5];
        if (data[i] >= 0x20 && data[i] < 0x7F && data[i] != '\\') snprintf(piece, sizeof piece, "%c", data[i]);
        else snprintf(piece, sizeof piece, "\\x%02x", data[i]);
        text += piece;
    }
    return text;
}

std::string digest_text(const uint8_t* digest) {
    std::string text;
    for (int i = 0; i < MD5_DIGEST_SIZE; ++i) {
        char piece[3];
        snprintf(piece, sizeof piece, "%02x", digest[i]);
        text += piece;
    }
    return text;
}

const char* payload_check(const bytes& file, uint32_t position, uint32_t len, const uint8_t* digest, bool* fault) {
    if (uint64_t(position) + len > file.size()) {
        *fault = true;
        return "payload beyond end of file";
    }
    if (md5_digest_equals(file.data() + position, len, digest)) return "md5 ok";
    *fault = true;
    return "md5 MISMATCH";
}

// Lists entries as the updater reads them: up to the terminator, and never more than one
// entry past the 32 it takes. True when the directory and every payload are sound.
bool list_directory(const bytes& file, uint32_t mh_offset) {
    printf("directory at 0x%08x:\n", mh_offset);
    bool fault = false;
    for (uint64_t at = mh_offset, index = 0;; at += MH_ENTRY_SIZE, ++index) {
        if (at + MH_ENTRY_SIZE > file.size()) {
            printf("  end: the file ends inside the directory, no terminator\n");
            return false;
        }
        const uint8_t* e = file.data() + at;
        if (classify_directory_entry(e, int(index)) == directory_step::end) {
            printf("  end: terminator at 0x%08llx\n", static_cast<unsigned long long>(at));
            return !fault;
        }
        if (index == uint64_t(MH_MAX_ENTRIES)) {
            printf("  end: entry %d at 0x%08llx is one more than the %d the updater reads\n", MH_MAX_ENTRIES,
                   static_cast<unsigned long long>(at), MH_MAX_ENTRIES);
            return false;
        }
        uint32_t offs = read_le32(e + ENTRY_AT_OFFS), len = read_le32(e + ENTRY_AT_LEN);
        uint32_t flash = read_le32(e + ENTRY_AT_FLASH);
        bool erase = is_erase_tag(reinterpret_cast<const char*>(e));
        // An erase entry has no payload to check.
        printf("  [%llu] %s offs=0x%08x len=%u flash=0x%08x md5=%s%s%s\n", static_cast<unsigned long long>(index),
               printable(e, TAG_SIZE).c_str(), offs, len, flash, digest_text(e + ENTRY_AT_MD5SUM).c_str(),
               erase ? "" : " ", erase ? "" : payload_check(file, mh_offset + offs, len, e + ENTRY_AT_MD5SUM, &fault));
    }
}

int list_packet_file(const std::string& path) {
    bytes file;
    if (!read_file(path, &file)) {
        io_error("read", path);
        return EXIT_NOT_A_PACKET;
    }
    printf("%s: %zu bytes\n", path.c_str(), file.size());
    if (file.size() < size_t(KVT_HEADER_SIZE)) {
        printf("shorter than the %d-byte header: not a packet\n", KVT_HEADER_SIZE);
        return EXIT_NOT_A_PACKET;
    }
    const uint8_t* h = file.data();
    uint32_t mh_offset = read_le32(h + HEADER_AT_MH_OFFSET);
    printf("magic     \"%s\"%s\n", printable(h, 8).c_str(), header_magic_matches(h) ? "" : ": not a packet");
    if (!header_magic_matches(h)) return EXIT_NOT_A_PACKET;
    printf("version   \"%s\"\n",
           printable(h + HEADER_AT_VERSION, strnlen(reinterpret_cast<const char*>(h + HEADER_AT_VERSION), 4)).c_str());
    printf("hardware  %02x %02x %02x %02x\n", h[HEADER_AT_HARDWARE], h[HEADER_AT_HARDWARE + 1],
           h[HEADER_AT_HARDWARE + 2], h[HEADER_AT_HARDWARE + 3]);
    printf("KVT_FS    offset=0x%08x len=%u\n", read_le32(h + HEADER_AT_KVT_FS_OFFSET), read_le32(h + HEADER_AT_KVT_FS_LEN));
    printf("MH        offset=0x%08x len=%u\n", mh_offset, read_le32(h + HEADER_AT_MH_LEN));
    if (mh_offset != 0 && !list_directory(file, mh_offset)) return EXIT_PACKET_FAULT;
    return EXIT_PACKET_GOOD;
}

// The listing and, for a signed packet or with a key, one line on the signature.
}  // namespace

int list_command(const std::string& path, const char* key_path) {
    int status = list_packet_file(path);
    if (status == EXIT_NOT_A_PACKET) return status;
    public_key key;
    std::string error;
    if (key_path != nullptr && !read_public_key(key_path, &key, &error)) {
        report_error(error);
        return EXIT_IO;
    }
    bytes file;
    if (!read_file(path, &file)) return io_error("read", path);
    signature_report report = describe_signature(file, key_path != nullptr ? &key : nullptr);
    if (!report.line.empty()) printf("%s\n", report.line.c_str());
    return key_path == nullptr || report.verified ? status : EXIT_NOT_VERIFIED;
}
