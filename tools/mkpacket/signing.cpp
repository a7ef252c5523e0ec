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

// Holds secret bytes and wipes them when it goes.
struct wiped_bytes {
    bytes data;
    ~wiped_bytes() {
        if (!data.empty()) sodium_memzero(data.data(), data.size());
    }
};

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// "LABEL <hex digits>" on the first line, decoded into exactly size bytes.
bool read_key_line(const std::string& text, const char* label, uint8_t* key, size_t size) {
    std::string prefix = std::string(label) + " ";
    size_t bin_length = 0;
    const char* end = nullptr;
    return starts_with(text, prefix) &&
           sodium_hex2bin(key, size, text.c_str() + prefix.size(), text.size() - prefix.size(), nullptr, &bin_length,
                          &end) == 0 &&
           bin_length == size;
}

// PEM: "-----BEGIN LABEL-----", base64 lines, "-----END LABEL-----"; text around it is passed over.
constexpr const char k_pem_begin[] = "-----BEGIN ";
constexpr const char k_pem_end[] = "-----END ";
constexpr const char k_pem_dashes[] = "-----";
constexpr const char k_pem_secret[] = "PRIVATE KEY";
constexpr const char k_pem_public[] = "PUBLIC KEY";

// The DER of an Ed25519 key as PKCS#8 and SubjectPublicKeyInfo give it: a fixed prefix, with
// the algorithm 1.3.101.112 in it, and the 32 key bytes after it.
constexpr uint8_t k_pkcs8_ed25519[] = {0x30, 0x2e, 0x02, 0x01, 0x00, 0x30, 0x05, 0x06,
                                       0x03, 0x2b, 0x65, 0x70, 0x04, 0x22, 0x04, 0x20};
constexpr uint8_t k_spki_ed25519[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
constexpr size_t ED25519_KEY_BYTES = 32;

// The first block of a PEM text; its body is not copied, so that a secret key's stays where
// it is wiped.
struct pem_block {
    std::string label;
    const char* body = nullptr;
    size_t body_size = 0;
};

bool first_pem_block(const std::string& text, pem_block* block) {
    size_t begin = text.find(k_pem_begin);
    if (begin == std::string::npos) return false;
    size_t label_at = begin + strlen(k_pem_begin);
    size_t label_end = text.find(k_pem_dashes, label_at);
    if (label_end == std::string::npos) return false;
    block->label = text.substr(label_at, label_end - label_at);
    size_t body = label_end + strlen(k_pem_dashes);
    size_t end = text.find(k_pem_end + block->label + k_pem_dashes, body);
    if (end == std::string::npos) return false;
    block->body = text.data() + body;
    block->body_size = end - body;
    return true;
}

// The 32 key bytes of a PEM block whose DER is prefix and the key; false for anything else.
bool pem_key_bytes(const pem_block& block, const uint8_t* prefix, size_t prefix_size, uint8_t* key) {
    wiped_bytes der;
    der.data.assign(block.body_size, 0);
    size_t length = 0;
    if (sodium_base642bin(der.data.data(), der.data.size(), block.body, block.body_size, " \t\r\n", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != prefix_size + ED25519_KEY_BYTES || memcmp(der.data.data(), prefix, prefix_size) != 0)
        return false;
    memcpy(key, der.data.data() + prefix_size, ED25519_KEY_BYTES);
    return true;
}

bool key_fault(const std::string& name, const std::string& fault, std::string* error) {
    *error = "'" + name + "' " + fault;
    return false;
}

// Why a PEM block is not the key that was asked for.
std::string pem_fault(const pem_block& block, const char* wanted) {
    if (block.label == wanted) return std::string("holds a PEM ") + wanted + " that is not an Ed25519 key";
    if (block.label == "ENCRYPTED PRIVATE KEY")
        return "holds an encrypted private key, which quor_mkpacket cannot decrypt (openssl pkeyutl can sign the "
               "message of --to-sign with it)";
    return "holds a PEM " + block.label + ", not a " + wanted;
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

// The first entry whose payload lies outside the file or differs from its digest; -1 when every
// hashed payload has the digest its entry gives. The signed updater writes a payload that
// matches its signed hash without computing the digest again.
int first_wrong_digest(const bytes& file, const directory_view& view) {
    for (uint32_t i = 0; i < view.count; ++i) {
        const uint8_t* e = file.data() + view.mh_offset + uint64_t(i) * MH_ENTRY_SIZE;
        if (!record_has_payload_hash(reinterpret_cast<const char*>(e))) continue;
        uint64_t position = uint32_t(view.mh_offset + read_le32(e + ENTRY_AT_OFFS));
        uint32_t len = read_le32(e + ENTRY_AT_LEN);
        if (!inside(file, position, len) || !md5_digest_equals(file.data() + position, len, e + ENTRY_AT_MD5SUM))
            return int(i);
    }
    return -1;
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

namespace {

// A key file's text, wiped when it goes.
struct key_text {
    std::string text;
    ~key_text() {
        if (!text.empty()) sodium_memzero(&text[0], text.size());
    }
};

bool read_key_text(const std::string& path, key_text* key_file, std::string* error) {
    wiped_bytes file;
    if (!read_file(path, &file.data)) {
        *error = "cannot read '" + path + "': " + strerror(errno);
        return false;
    }
    key_file->text.assign(file.data.begin(), file.data.end());
    return true;
}

}  // namespace

bool secret_key_from_text(const std::string& text, const std::string& name, secret_key* key, std::string* error) {
    if (read_key_line(text, k_secret_label, key->data(), key->size())) return true;
    pem_block block;
    if (!first_pem_block(text, &block))
        return key_fault(name, std::string("is neither a ") + k_secret_label + " key file nor a PEM " + k_pem_secret, error);
    wiped_bytes seed;
    seed.data.assign(crypto_sign_SEEDBYTES, 0);
    if (block.label != k_pem_secret || !pem_key_bytes(block, k_pkcs8_ed25519, sizeof k_pkcs8_ed25519, seed.data.data()))
        return key_fault(name, pem_fault(block, k_pem_secret), error);
    public_key derived;
    crypto_sign_seed_keypair(derived.data(), key->data(), seed.data.data());
    return true;
}

bool public_key_from_text(const std::string& text, const std::string& name, public_key* key, std::string* error) {
    if (read_key_line(text, k_public_label, key->data(), key->size())) return true;
    pem_block block;
    if (!first_pem_block(text, &block))
        return key_fault(name, std::string("is neither a ") + k_public_label + " key file nor a PEM " + k_pem_public, error);
    if (block.label != k_pem_public || !pem_key_bytes(block, k_spki_ed25519, sizeof k_spki_ed25519, key->data()))
        return key_fault(name, pem_fault(block, k_pem_public), error);
    return true;
}

bool read_secret_key(const std::string& path, secret_key* key, std::string* error) {
    key_text file;
    return read_key_text(path, &file, error) && secret_key_from_text(file.text, path, key, error);
}

bool read_public_key(const std::string& path, public_key* key, std::string* error) {
    key_text file;
    return read_key_text(path, &file, error) && public_key_from_text(file.text, path, key, error);
}

bool sign_packet_plan(packet_plan* plan, const secret_key& key) {
    // The signature payload's size depends only on the number of entries, so the packet
    // can be laid out around a blank one and the message taken from that.
    uint32_t entries = uint32_t(plan->components.size()) + 1;
    plan->components.push_back(make_component("sign", bytes(signature_payload_size(entries), 0)));
    bytes packet = build_packet(*plan);
    directory_view view;
    bytes message;
    if (!read_directory(packet, &view) || view.count != entries || first_wrong_digest(packet, view) >= 0 ||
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

namespace {

// The signature after the message, and the "sign" entry's digest over the whole payload,
// which the updater checks the payload against before it reads it.
void complete_signature(packet_to_sign* prepared, const signature_bytes& signature) {
    sign_placement& p = prepared->placement;
    uint8_t* payload = p.packet.data() + p.payload_at;
    memcpy(payload + prepared->message_size, signature.data(), signature.size());
    md5_context ctx;
    md5_init(&ctx);
    md5_update(&ctx, payload, prepared->message_size + SIGN_SIGNATURE_SIZE);
    md5_final(&ctx);
    uint8_t* entry = p.packet.data() + p.view.mh_offset + uint64_t(p.view.sign_index) * MH_ENTRY_SIZE;
    memcpy(entry + ENTRY_AT_MD5SUM, ctx.digest, MD5_DIGEST_SIZE);
}

}  // namespace

bool prepare_packet_signature(const bytes& packet, packet_to_sign* prepared, std::string* error) {
    sign_placement& p = prepared->placement;
    if (!place_sign_entry(packet, &p, error)) return false;
    int wrong = first_wrong_digest(p.packet, p.view);
    if (wrong >= 0) {
        *error = "the payload of " + entry_name(p.packet, p.view, uint32_t(wrong)) +
                 " does not match its digest, and the signed updater would take its signed hash in place of the digest";
        return false;
    }
    bytes message;
    if (!signed_message(p.packet, p.view, &message)) {
        *error = "an area of the packet runs past the end of the file";
        return false;
    }
    memcpy(p.packet.data() + p.payload_at, message.data(), message.size());
    prepared->message_size = uint32_t(message.size());
    return true;
}

void sign_prepared_packet(packet_to_sign* prepared, const secret_key& key) {
    signature_bytes signature;
    crypto_sign_detached(signature.data(), nullptr, prepared->message(), prepared->message_size, key.data());
    complete_signature(prepared, signature);
}

bool attach_packet_signature(packet_to_sign* prepared, const signature_bytes& signature, const public_key& key) {
    if (crypto_sign_verify_detached(signature.data(), prepared->message(), prepared->message_size, key.data()) != 0)
        return false;
    complete_signature(prepared, signature);
    return true;
}
