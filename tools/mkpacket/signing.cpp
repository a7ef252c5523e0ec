#include "signing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "md5/md5.h"
#include "packet/packet.h"
#include "sign/signature_layout.h"

namespace {

const char* const k_public_label = "quor-ed25519-public";
const char* const k_secret_label = "quor-ed25519-secret";

std::string hex_text(const uint8_t* data, size_t size) {
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(&text[0], text.size(), data, size);
    text.resize(size * 2);
    return text;
}

// "LABEL <hex digits>" on the file's first line, decoded into exactly size bytes.
bool read_key_line(const std::string& path, const char* label, uint8_t* key, size_t size, std::string* error) {
    bytes file;
    if (!read_file(path, &file)) {
        *error = "cannot read '" + path + "': " + strerror(errno);
        return false;
    }
    std::string text(file.begin(), file.end());
    std::string prefix = std::string(label) + " ";
    size_t bin_length = 0;
    const char* end = nullptr;
    if (text.compare(0, prefix.size(), prefix) != 0 ||
        sodium_hex2bin(key, size, text.c_str() + prefix.size(), text.size() - prefix.size(), nullptr, &bin_length,
                       &end) != 0 ||
        bin_length != size) {
        *error = "'" + path + "' is not a " + label + " key file";
        return false;
    }
    return true;
}

bool write_key_file(const std::string& path, mode_t mode, const std::string& text, std::string* error) {
    // A key file is never overwritten: a secret key lost that way cannot be recovered.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    if (fd < 0) {
        *error = "cannot create '" + path + "': " + strerror(errno);
        return false;
    }
    bool written = fchmod(fd, mode) == 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
    if (close(fd) != 0) written = false;
    if (!written) *error = "cannot write '" + path + "': " + strerror(errno);
    return written;
}

void blake2b(const uint8_t* data, size_t size, uint8_t* hash) {
    crypto_generichash(hash, SIGN_HASH_SIZE, data, size, nullptr, 0);
}

bool inside(const bytes& file, uint64_t position, uint64_t size) { return position + size <= file.size(); }

// Where the packet's "sign" entry and its directory are; -1 when it has none.
struct directory_view {
    uint32_t mh_offset = 0;
    uint32_t count = 0;          // entries before the terminator
    int sign_index = -1;
};

bool read_directory(const bytes& file, directory_view* view) {
    if (!inside(file, 0, KVT_HEADER_SIZE)) return false;
    view->mh_offset = read_le32(file.data() + HEADER_AT_MH_OFFSET);
    if (view->mh_offset == 0) return true;
    for (uint64_t at = view->mh_offset;; at += MH_ENTRY_SIZE) {
        if (!inside(file, at, MH_ENTRY_SIZE)) return false;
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

// Every hashed payload has the digest its entry gives: the signed updater writes a payload
// that matches its signed hash without computing the digest again.
bool digests_match(const bytes& file, const directory_view& view) {
    for (uint32_t i = 0; i < view.count; ++i) {
        const uint8_t* e = file.data() + view.mh_offset + uint64_t(i) * MH_ENTRY_SIZE;
        if (!record_has_payload_hash(reinterpret_cast<const char*>(e))) continue;
        uint64_t position = uint32_t(view.mh_offset + read_le32(e + ENTRY_AT_OFFS));
        uint32_t len = read_le32(e + ENTRY_AT_LEN);
        if (!inside(file, position, len) || !md5_digest_equals(file.data() + position, len, e + ENTRY_AT_MD5SUM))
            return false;
    }
    return true;
}

// The bytes a signature over this packet covers, as the updater composes them from what
// it reads. False when the packet's areas or payloads reach past its end.
bool signed_message(const bytes& file, const directory_view& view, bytes* message) {
    message->assign(signed_message_size(view.count), 0);
    uint8_t* m = message->data();
    memcpy(m, SIGN_MAGIC, sizeof SIGN_MAGIC);
    memcpy(m + SIGN_AT_HEADER, file.data(), KVT_HEADER_SIZE);
    uint32_t kvt_fs_offset = read_le32(file.data() + HEADER_AT_KVT_FS_OFFSET);
    uint32_t kvt_fs_len = read_le32(file.data() + HEADER_AT_KVT_FS_LEN);
    if (kvt_fs_offset != 0) {
        if (!inside(file, kvt_fs_offset, kvt_fs_len)) return false;
        blake2b(file.data() + kvt_fs_offset, kvt_fs_len, m + SIGN_AT_KVT_FS_HASH);
    }
    write_le32(m + SIGN_AT_ENTRY_COUNT, view.count);
    for (uint32_t i = 0; i < view.count; ++i) {
        const uint8_t* e = file.data() + view.mh_offset + uint64_t(i) * MH_ENTRY_SIZE;
        const char* tag = reinterpret_cast<const char*>(e);
        uint32_t offs = read_le32(e + ENTRY_AT_OFFS), len = read_le32(e + ENTRY_AT_LEN);
        uint8_t hash[SIGN_HASH_SIZE];
        bool hashed = record_has_payload_hash(tag);
        if (hashed) {
            uint64_t position = uint32_t(view.mh_offset + offs);
            if (!inside(file, position, len)) return false;
            blake2b(file.data() + position, len, hash);
        }
        put_sign_record(m + SIGN_AT_RECORDS + i * SIGN_RECORD_SIZE, tag, offs, len, read_le32(e + ENTRY_AT_FLASH),
                        e + ENTRY_AT_MD5SUM, hashed ? hash : nullptr);
    }
    return true;
}

}  // namespace

bool generate_key_files(const std::string& name, std::string* error) {
    if (sodium_init() < 0) {
        *error = "the key generator cannot start";
        return false;
    }
    public_key pk;
    secret_key sk;
    crypto_sign_keypair(pk.data(), sk.data());
    std::string base = name.substr(name.find_last_of('/') + 1);
    bool written = write_key_file(name + ".key", 0600, std::string(k_secret_label) + " " + hex_text(sk.data(), sk.size()) + "\n", error) &&
                   write_key_file(name + ".pub", 0644, std::string(k_public_label) + " " + hex_text(pk.data(), pk.size()) + " " + base + "\n", error);
    sodium_memzero(sk.data(), sk.size());
    return written;
}

bool read_secret_key(const std::string& path, secret_key* key, std::string* error) {
    return read_key_line(path, k_secret_label, key->data(), key->size(), error);
}

bool read_public_key(const std::string& path, public_key* key, std::string* error) {
    return read_key_line(path, k_public_label, key->data(), key->size(), error);
}

bool sign_packet_plan(packet_plan* plan, const secret_key& key) {
    // The signature payload's size depends only on the number of entries, so the packet
    // can be laid out around a blank one and the message taken from that.
    uint32_t entries = uint32_t(plan->components.size()) + 1;
    plan->components.push_back(make_component("sign", bytes(signature_payload_size(entries), 0)));
    bytes packet = build_packet(*plan);
    directory_view view;
    bytes message;
    if (!read_directory(packet, &view) || view.count != entries || !digests_match(packet, view) ||
        !signed_message(packet, view, &message)) {
        plan->components.pop_back();
        return false;
    }
    bytes payload = message;
    payload.resize(message.size() + SIGN_SIGNATURE_SIZE);
    crypto_sign_detached(payload.data() + message.size(), nullptr, message.data(), message.size(), key.data());
    plan->components.back().payload = std::move(payload);
    return true;
}

bool signing_available() { return true; }

signature_report describe_signature(const bytes& file, const public_key* key) {
    signature_report report;
    directory_view view;
    if (!read_directory(file, &view) || view.sign_index < 0) {
        if (key != nullptr) report.line = "signature: none";
        return report;
    }
    const uint8_t* e = file.data() + view.mh_offset + uint64_t(view.sign_index) * MH_ENTRY_SIZE;
    uint64_t position = uint32_t(view.mh_offset + read_le32(e + ENTRY_AT_OFFS));
    uint32_t len = read_le32(e + ENTRY_AT_LEN);
    uint32_t message_size = signed_message_size(view.count);
    // The form the updater holds the record to before it judges the signature.
    if (len != signature_payload_size(view.count) || !inside(file, position, len) ||
        !md5_digest_equals(file.data() + position, len, e + ENTRY_AT_MD5SUM) ||
        memcmp(file.data() + position, SIGN_MAGIC, sizeof SIGN_MAGIC) != 0 ||
        read_le32(file.data() + position + SIGN_AT_ENTRY_COUNT) != view.count) {
        report.line = "signature: malformed (entry " + std::to_string(view.sign_index) + ")";
        return report;
    }
    const uint8_t* payload = file.data() + position;
    report.line = "signature: entry " + std::to_string(view.sign_index) + ", Ed25519 over the header, the KVT_FS area and " +
                  std::to_string(view.count) + " entries";
    if (key == nullptr) return report;
    bytes message;
    bool as_signed = signed_message(file, view, &message) && memcmp(message.data(), payload, message_size) == 0;
    bool signature_holds =
        crypto_sign_verify_detached(payload + message_size, payload, message_size, key->data()) == 0;
    report.verified = as_signed && signature_holds;
    report.line += report.verified   ? "; verifies with the key"
                   : signature_holds ? "; signed with the key, but the packet differs from what was signed"
                                     : "; does NOT verify with the key";
    return report;
}
