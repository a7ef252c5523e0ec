// quor_mkpacket's signing: key files in its own form and in PEM, a signed packet and what
// --list and --list --key say about it, and about packets that are not as signed; an existing
// packet signed, at once or in two steps around a signer elsewhere, and where its "sign" entry
// goes.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "builder_test_support.h"
#include "cli.h"
#include "lz77_compress.h"
#include "sign/signature_layout.h"
#include "signing.h"

namespace {

struct command_result {
    int exit_code = -1;
    std::string output;   // standard output and standard error together
};

// The command line is made of scratch paths and fixed words, none with spaces.
command_result mkpacket(const std::string& args) {
    std::string line = std::string(QUOR_MKPACKET_LAUNCHER) + " " + QUOR_MKPACKET_PATH + " " + args + " 2>&1";
    command_result result;
    FILE* pipe = popen(line.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << line;
        return result;
    }
    char chunk[4096];
    for (size_t got; (got = fread(chunk, 1, sizeof chunk, pipe)) > 0;) result.output.append(chunk, got);
    int status = pclose(pipe);
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

mode_t mode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : mode_t(-1);
}

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class signing_cli : public testing::Test {
public:
    void SetUp() override {
        for (const char* name : {"maker", "other"}) {
            unlink((scratch_path(name) + ".key").c_str());
            unlink((scratch_path(name) + ".pub").c_str());
            ASSERT_EQ(mkpacket("--gen-key " + scratch_path(name)).exit_code, 0);
        }
        ASSERT_TRUE(write_file(scratch_path("linx.bin"), filler(70000, 7)));
        packet_ = scratch_path("out.pTFT");
        unlink(packet_.c_str());
    }

    std::string key(const char* name, const char* kind) const { return scratch_path(name) + "." + kind; }
    std::string build_args() const {
        return "-o " + packet_ + " --vers 3.01a --image linx:0xF0100000:" + scratch_path("linx.bin");
    }
    std::string packet_;
};

TEST_F(signing_cli, gen_key_keeps_the_secret_private_and_overwrites_nothing) {
    EXPECT_EQ(mode_of(key("maker", "key")), mode_t(0600));
    bytes secret_before, secret_after;
    ASSERT_TRUE(read_file(key("maker", "key"), &secret_before));
    command_result again = mkpacket("--gen-key " + scratch_path("maker"));
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_NE(again.output.find("File exists"), std::string::npos) << again.output;
    ASSERT_TRUE(read_file(key("maker", "key"), &secret_after));
    EXPECT_TRUE(secret_before == secret_after) << "the secret key was overwritten";

    public_key pub;
    secret_key sec;
    std::string error;
    EXPECT_TRUE(read_public_key(key("maker", "pub"), &pub, &error)) << error;
    EXPECT_TRUE(read_secret_key(key("maker", "key"), &sec, &error)) << error;
    EXPECT_FALSE(read_secret_key(key("maker", "pub"), &sec, &error)) << "a public key file read as a secret one";
}

TEST_F(signing_cli, signed_packet_verifies_with_its_own_key_only) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);

    command_result plain = mkpacket("--list " + packet_);
    EXPECT_EQ(plain.exit_code, 0);
    EXPECT_NE(plain.output.find("[3] sign offs="), std::string::npos) << plain.output;
    EXPECT_TRUE(ends_with(plain.output, "signature: entry 3, Ed25519 over the header, the KVT_FS area and 4 entries\n"))
        << plain.output;

    command_result own = mkpacket("--list " + packet_ + " --key " + key("maker", "pub"));
    EXPECT_EQ(own.exit_code, 0);
    EXPECT_TRUE(ends_with(own.output, "; verifies with the key\n")) << own.output;

    command_result other = mkpacket("--list " + packet_ + " --key " + key("other", "pub"));
    EXPECT_EQ(other.exit_code, EXIT_PACKET_FAULT);
    EXPECT_TRUE(ends_with(other.output, "; does NOT verify with the key\n")) << other.output;
}

TEST_F(signing_cli, changed_or_unsigned_packet_does_not_verify) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
    bytes file;
    ASSERT_TRUE(read_file(packet_, &file));
    file[file.size() / 2] ^= 0x01;  // inside the linx payload
    ASSERT_TRUE(write_file(packet_, file));
    command_result changed = mkpacket("--list " + packet_ + " --key " + key("maker", "pub"));
    EXPECT_EQ(changed.exit_code, EXIT_PACKET_FAULT);
    EXPECT_TRUE(ends_with(changed.output, "; signed with the key, but the packet differs from what was signed\n"))
        << changed.output;

    ASSERT_EQ(mkpacket(build_args()).exit_code, 0);
    command_result unsigned_listing = mkpacket("--list " + packet_);
    EXPECT_EQ(unsigned_listing.exit_code, 0);
    EXPECT_EQ(unsigned_listing.output.find("signature"), std::string::npos) << unsigned_listing.output;
    command_result unsigned_checked = mkpacket("--list " + packet_ + " --key " + key("maker", "pub"));
    EXPECT_EQ(unsigned_checked.exit_code, EXIT_PACKET_FAULT);
    EXPECT_TRUE(ends_with(unsigned_checked.output, "signature: none\n")) << unsigned_checked.output;
}

// The check with a key predicts an updater built with that key: a packet whose signature does
// not verify is refused before anything runs, and a script sees 1.
TEST_F(signing_cli, check_with_a_key_predicts_the_signed_updater) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
    command_result own = mkpacket("--check " + packet_ + " --key " + key("maker", "pub") + " -exec_all");
    EXPECT_EQ(own.exit_code, 0) << own.output;
    EXPECT_NE(own.output.find("note: signature: entry 3"), std::string::npos) << own.output;
    EXPECT_NE(own.output.find("  programs mh[2] linx"), std::string::npos) << own.output;
    EXPECT_NE(own.output.find("exit value: 0\n"), std::string::npos) << own.output;

    bytes file;
    ASSERT_TRUE(read_file(packet_, &file));
    file[file.size() / 2] ^= 0x01;  // inside the linx payload
    ASSERT_TRUE(write_file(packet_, file));
    for (const char* holder : {"maker", "other"}) {
        SCOPED_TRACE(holder);
        command_result refused = mkpacket("--check " + packet_ + " --key " + key(holder, "pub") + " -exec_all");
        EXPECT_EQ(refused.exit_code, 1) << refused.output;
        EXPECT_NE(refused.output.find("with this key refuses it: the updater refuses the packet before it acts"),
                  std::string::npos)
            << refused.output;
        EXPECT_EQ(refused.output.find("  programs "), std::string::npos) << refused.output;
        EXPECT_NE(refused.output.find("exit value: 1\n"), std::string::npos) << refused.output;
    }
}

// The updater holds the signature record to its own digest before it judges the signature, so
// a record whose digest is wrong is malformed, however well its signature verifies.
TEST_F(signing_cli, check_with_a_key_refuses_a_signature_record_with_a_wrong_digest) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
    bytes file;
    ASSERT_TRUE(read_file(packet_, &file));
    const uint32_t sign_entry = read_le32(file.data() + HEADER_AT_MH_OFFSET) + 3 * MH_ENTRY_SIZE;
    ASSERT_EQ(std::string(file.begin() + sign_entry, file.begin() + sign_entry + TAG_SIZE), "sign");
    file[sign_entry + ENTRY_AT_MD5SUM] ^= 0x01;
    ASSERT_TRUE(write_file(packet_, file));
    command_result refused = mkpacket("--check " + packet_ + " --key " + key("maker", "pub") + " -exec_all");
    EXPECT_EQ(refused.exit_code, 1) << refused.output;
    EXPECT_NE(refused.output.find("signature: malformed (entry 3)"), std::string::npos) << refused.output;
    EXPECT_NE(refused.output.find("exit value: 1\n"), std::string::npos) << refused.output;
}

// --key belongs to the reading commands wherever it stands, also after the updater's options.
TEST_F(signing_cli, list_and_check_take_the_key_in_any_order) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
    const std::string pub = key("maker", "pub");
    for (const std::string& args : {"--key " + pub + " --check " + packet_ + " -exec_all",
                                    "--check " + packet_ + " -exec_all --key " + pub,
                                    "-exec_all --key=" + pub + " --check=" + packet_}) {
        SCOPED_TRACE(args);
        command_result checked = mkpacket(args);
        EXPECT_EQ(checked.exit_code, 0) << checked.output;
        EXPECT_NE(checked.output.find("; verifies with the key"), std::string::npos) << checked.output;
        EXPECT_NE(checked.output.find("  programs mh[2] linx"), std::string::npos) << checked.output;
    }
    command_result listed = mkpacket("--key " + pub + " --list " + packet_);
    EXPECT_EQ(listed.exit_code, 0) << listed.output;
    EXPECT_TRUE(ends_with(listed.output, "; verifies with the key\n")) << listed.output;
}

// The secret key is an input like any other: a packet written over it would lose the key.
TEST_F(signing_cli, never_writes_the_packet_over_its_secret_key) {
    bytes secret_before, secret_after;
    ASSERT_TRUE(read_file(key("maker", "key"), &secret_before));
    command_result refused = mkpacket("-o " + key("maker", "key") + " --vers 3.01a --sign " + key("maker", "key"));
    EXPECT_EQ(refused.exit_code, 2) << refused.output;
    EXPECT_NE(refused.output.find(": the output is the file of --sign " + key("maker", "key")), std::string::npos)
        << refused.output;
    ASSERT_TRUE(read_file(key("maker", "key"), &secret_after));
    EXPECT_TRUE(secret_before == secret_after) << "the secret key was overwritten";
}

// The signed updater refuses a KVT_FS area shorter than its magic, so --sign does too;
// without a KVT_FS area there is nothing of the kind to refuse.
TEST_F(signing_cli, refuses_to_sign_a_kvt_fs_area_shorter_than_its_magic) {
    for (const char* len : {"0", "3"}) {
        SCOPED_TRACE(len);
        command_result refused = mkpacket(build_args() + " --kvt-fs-offset 0x3c --kvt-fs-len " + len + " --sign " +
                                          key("maker", "key"));
        EXPECT_EQ(refused.exit_code, 2) << refused.output;
        EXPECT_NE(refused.output.find("has kvt_fs_len " + std::string(len) + ", shorter than its \"LZ77\" magic"),
                  std::string::npos)
            << refused.output;
        EXPECT_NE(access(packet_.c_str(), F_OK), 0) << "a packet was written";
    }
    EXPECT_EQ(mkpacket(build_args() + " --kvt-fs-offset 0x3c --kvt-fs-len 4 --sign " + key("maker", "key")).exit_code, 0);
    unlink(packet_.c_str());
    EXPECT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
}

// --list --key and --check --key speak for the same signed updater: the same exit value for
// every packet, and 2 for a key file that is no public key, before anything is listed.
TEST_F(signing_cli, list_and_check_with_a_key_agree) {
    ASSERT_EQ(mkpacket(build_args() + " --sign " + key("maker", "key")).exit_code, 0);
    struct row {
        const char* key_file;
        int exit_code;
    };
    const row rows[] = {{"maker.pub", 0}, {"other.pub", 1}, {"maker.key", 2}, {"missing.pub", 2}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.key_file);
        const std::string key_path = scratch_path(r.key_file);
        command_result listed = mkpacket("--list " + packet_ + " --key " + key_path);
        command_result checked = mkpacket("--check " + packet_ + " --key " + key_path + " -list");
        EXPECT_EQ(listed.exit_code, r.exit_code) << listed.output;
        EXPECT_EQ(checked.exit_code, r.exit_code) << checked.output;
        if (r.exit_code == 2) {
            EXPECT_EQ(listed.output.find("directory at"), std::string::npos) << listed.output;
            EXPECT_EQ(checked.output.find("verdict:"), std::string::npos) << checked.output;
        }
    }
}

TEST_F(signing_cli, packet_cut_short_or_with_a_wrong_digest_cannot_be_signed) {
    for (const char* broken : {" --truncate 1000", " --bad-md5 2"}) {
        command_result refused = mkpacket(build_args() + broken + " --sign " + key("maker", "key"));
        EXPECT_EQ(refused.exit_code, 2) << broken;
        EXPECT_NE(refused.output.find("cannot sign"), std::string::npos) << refused.output;
        EXPECT_NE(access(packet_.c_str(), F_OK), 0) << "a packet was written despite" << broken;
    }
}

// ---- keys in PEM form -----------------------------------------------------------------------

// The first test key of RFC 8032: its seed and its public key, and the PEM files that openssl
// writes of it (genpkey's PKCS#8, pkey -pubout's SubjectPublicKeyInfo).
const char* const k_rfc_seed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
const char* const k_rfc_public = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
const std::string k_rfc_secret_pem =
    "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";
const std::string k_rfc_public_pem =
    "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
    "-----END PUBLIC KEY-----\n";

std::string hex_of(const uint8_t* data, size_t size) {
    std::string text;
    char digits[3];
    for (size_t i = 0; i < size; ++i) {
        snprintf(digits, sizeof digits, "%02x", data[i]);
        text += digits;
    }
    return text;
}

std::string with_crlf(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

secret_key rfc_secret_key() {
    secret_key key{};
    std::string error;
    EXPECT_TRUE(secret_key_from_text(k_rfc_secret_pem, "rfc.pem", &key, &error)) << error;
    return key;
}

public_key rfc_public_key() {
    public_key key{};
    std::string error;
    EXPECT_TRUE(public_key_from_text(k_rfc_public_pem, "rfc.pub.pem", &key, &error)) << error;
    return key;
}

TEST(pem_keys, a_secret_key_yields_its_seed_and_the_key_pair_derived_from_it) {
    secret_key key = rfc_secret_key();
    EXPECT_EQ(hex_of(key.data(), 32), k_rfc_seed);
    EXPECT_EQ(hex_of(key.data() + 32, 32), k_rfc_public);
}

enum class key_kind { secret, public_ };

struct key_text_row {
    const char* name;
    key_kind kind;
    std::string text;
};

// Each decodes to RFC 8032's public key (a secret key to its key pair).
TEST(pem_keys, accepts_pem_as_the_tools_write_it_and_the_own_key_files) {
    const key_text_row rows[] = {
        {"public", key_kind::public_, k_rfc_public_pem},
        {"public with CRLF", key_kind::public_, with_crlf(k_rfc_public_pem)},
        {"public after other text", key_kind::public_, "release token, key 01\n" + k_rfc_public_pem},
        {"public base64 over two lines", key_kind::public_,
         "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKx\nCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=\n"
         "-----END PUBLIC KEY-----\n"},
        {"public, own form", key_kind::public_, std::string("quor-ed25519-public ") + k_rfc_public + " rfc\n"},
        {"secret with CRLF", key_kind::secret, with_crlf(k_rfc_secret_pem)},
        {"secret, own form", key_kind::secret,
         std::string("quor-ed25519-secret ") + k_rfc_seed + k_rfc_public + "\n"},
    };
    for (const key_text_row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        if (row.kind == key_kind::public_) {
            public_key key{};
            ASSERT_TRUE(public_key_from_text(row.text, "k", &key, &error)) << error;
            EXPECT_EQ(hex_of(key.data(), key.size()), k_rfc_public);
        } else {
            secret_key key{};
            ASSERT_TRUE(secret_key_from_text(row.text, "k", &key, &error)) << error;
            EXPECT_EQ(hex_of(key.data(), key.size()), std::string(k_rfc_seed) + k_rfc_public);
        }
    }
}

struct refused_key_row {
    const char* name;
    key_kind kind;
    std::string text;
    const char* fault;
};

TEST(pem_keys, refuses_other_keys_with_the_reason) {
    const std::string x25519_secret =
        "-----BEGIN PRIVATE KEY-----\nMC4CAQAwBQYDK2VuBCIEIADVmqx8bQ+GvS7jeK5gX7g/VxYIuAtYKogueh27UVRm\n"
        "-----END PRIVATE KEY-----\n";
    const std::string x25519_public =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VuAyEAjUxBYaqLGDmuOrmbF70q3aI0OG4HHAhvQw8hCbtM+Vs=\n"
        "-----END PUBLIC KEY-----\n";
    const std::string ed448_public =
        "-----BEGIN PUBLIC KEY-----\nMEMwBQYDK2VxAzoAFW7XoY0LNTOmNNYYjxUOmQY3s2qWzqVylf5boR61wW3r4tCJ\n"
        "RQcvQ38+J+cnJEE8Uyn8aF/UG6EA\n-----END PUBLIC KEY-----\n";
    const std::string cut_short =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcH\n"
        "-----END PUBLIC KEY-----\n";
    const std::string bad_character =
        "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHUR*=\n"
        "-----END PUBLIC KEY-----\n";
    const refused_key_row rows[] = {
        {"X25519 secret", key_kind::secret, x25519_secret, "holds a PEM PRIVATE KEY that is not an Ed25519 key"},
        {"X25519 public", key_kind::public_, x25519_public, "holds a PEM PUBLIC KEY that is not an Ed25519 key"},
        {"Ed448 public", key_kind::public_, ed448_public, "holds a PEM PUBLIC KEY that is not an Ed25519 key"},
        {"base64 cut short", key_kind::public_, cut_short, "holds a PEM PUBLIC KEY that is not an Ed25519 key"},
        {"a character outside base64", key_kind::public_, bad_character, "that is not an Ed25519 key"},
        {"encrypted", key_kind::secret,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAh8VkS+nk8OsQICCAAw\n"
         "-----END ENCRYPTED PRIVATE KEY-----\n",
         "holds an encrypted private key, which quor_mkpacket cannot decrypt"},
        {"public as secret", key_kind::secret, k_rfc_public_pem, "holds a PEM PUBLIC KEY, not a PRIVATE KEY"},
        {"secret as public", key_kind::public_, k_rfc_secret_pem, "holds a PEM PRIVATE KEY, not a PUBLIC KEY"},
        {"no END line", key_kind::public_, k_rfc_public_pem.substr(0, 80),
         "is neither a quor-ed25519-public key file nor a PEM PUBLIC KEY"},
        {"own secret as public", key_kind::public_,
         std::string("quor-ed25519-secret ") + k_rfc_seed + k_rfc_public + "\n",
         "is neither a quor-ed25519-public key file nor a PEM PUBLIC KEY"},
        {"empty", key_kind::secret, "", "is neither a quor-ed25519-secret key file nor a PEM PRIVATE KEY"},
    };
    for (const refused_key_row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        secret_key secret{};
        public_key pub{};
        bool taken = row.kind == key_kind::secret ? secret_key_from_text(row.text, "k.pem", &secret, &error)
                                                  : public_key_from_text(row.text, "k.pem", &pub, &error);
        EXPECT_FALSE(taken);
        EXPECT_EQ(error.rfind("'k.pem' ", 0), 0u) << error;
        EXPECT_NE(error.find(row.fault), std::string::npos) << error;
    }
}

// ---- where signing an existing packet puts the "sign" entry -----------------------------------

// The signed packet of an existing one, with RFC 8032's key; fails the test when it cannot be signed.
bytes signed_copy(const bytes& packet, uint32_t* payload_at = nullptr) {
    packet_to_sign prepared;
    std::string error;
    EXPECT_TRUE(prepare_packet_signature(packet, &prepared, &error)) << error;
    sign_prepared_packet(&prepared, rfc_secret_key());
    if (payload_at != nullptr) *payload_at = prepared.placement.payload_at;
    return prepared.placement.packet;
}

bool verifies(const bytes& packet) {
    public_key key = rfc_public_key();
    return describe_signature(packet, &key).verified;
}

// A directory entry as the updater reads it, with the payload it names.
struct read_entry {
    mh_entry entry;
    bytes payload;
};

std::vector<read_entry> entries_of(const bytes& packet) {
    reader_result read = read_with_updater(packet);
    EXPECT_EQ(read.directory_status, 0) << read.trace;
    std::vector<read_entry> entries;
    for (const mh_entry& e : read.entries) {
        uint64_t at = uint32_t(read.header.mh_offset + e.offs);
        bool has_payload = !is_erase_tag(e.tag) && at + uint32_t(e.len) <= packet.size();
        entries.push_back({e, has_payload ? bytes(packet.begin() + long(at), packet.begin() + long(at + uint32_t(e.len)))
                                          : bytes()});
    }
    return entries;
}

// The entries of the signed packet are those of the original and a "sign" entry; each keeps
// its tag, len, flash, digest and payload bytes, and its offs unless it is one of moved.
void expect_same_entries(const bytes& original, const bytes& signed_packet, const std::vector<size_t>& moved) {
    std::vector<read_entry> before = entries_of(original), after = entries_of(signed_packet);
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_TRUE(tag_equals(after.back().entry.tag, TAG_SIGN));
    for (size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("entry " + std::to_string(i));
        const mh_entry &b = before[i].entry, &a = after[i].entry;
        EXPECT_TRUE(tag_equals(a.tag, b.tag));
        EXPECT_EQ(a.len, b.len);
        EXPECT_EQ(a.flash, b.flash);
        EXPECT_EQ(memcmp(a.md5sum, b.md5sum, sizeof a.md5sum), 0);
        EXPECT_TRUE(after[i].payload == before[i].payload) << "the payload's bytes changed";
        bool is_moved = std::find(moved.begin(), moved.end(), i) != moved.end();
        EXPECT_EQ(a.offs != b.offs, is_moved) << "offs " << b.offs << " became " << a.offs;
    }
}

bytes header_without_mh_len(const bytes& packet) {
    bytes header(packet.begin(), packet.begin() + KVT_HEADER_SIZE);
    memset(header.data() + HEADER_AT_MH_LEN, 0, 4);
    return header;
}

// uart, vers, linx, rtfs and eras after a KVT_FS area, as the builder lays them out: the
// payloads follow the terminator, so that a new entry's room holds the first three.
packet_plan builder_plan() {
    packet_plan plan;
    plan.kvt_fs = make_kvt_fs_area(with_correction_word(filler(4000, 1)), false);
    plan.components.push_back(make_component("uart", text_bytes("u")));
    plan.components.push_back(make_component("vers", text_bytes("3.01a")));
    plan.components.push_back(make_component("linx", filler(70000, 2), 0xF0100000));
    plan.components.push_back(make_component("rtfs", filler(5000, 3), 0xF0400000));
    plan.components.push_back(make_erase(0xF0700000, 0x20000));
    return plan;
}

struct room_row {
    const char* name;
    void (*change)(packet_plan*);
    std::vector<size_t> moved;  // the entries whose payloads lie in the new entry's 64 bytes or the terminator's tag
};

// The new entry takes the old terminator's 64 bytes, and the terminator after it needs only
// its 4-byte tag: the payloads in those 68 bytes go to the end of the file, in directory
// order, and the signature's payload after them; nothing else moves.
TEST(sign_packet_layout, a_new_entry_moves_only_the_payloads_in_its_room_to_the_end) {
    const room_row rows[] = {
        {"the builder's layout: uart and vers in the room, linx after it", [](packet_plan*) {}, {0, 1}},
        {"a vers of 4 bytes ends where the tag does",
         [](packet_plan* p) {
             p->components[0].payload.clear();
             p->components[1].payload = text_bytes("3.01");
         },
         {1}},
        {"an image first moves whole",
         [](packet_plan* p) { p->components.erase(p->components.begin() + 1); p->components[0].payload.clear(); },
         {1}},
    };
    for (const room_row& row : rows) {
        SCOPED_TRACE(row.name);
        packet_plan plan = builder_plan();
        row.change(&plan);
        bytes original = build_packet(plan);
        uint32_t payload_at = 0;
        bytes signed_packet = signed_copy(original, &payload_at);

        expect_same_entries(original, signed_packet, row.moved);
        std::vector<read_entry> after = entries_of(signed_packet);
        uint32_t mh_offset = read_le32(original.data() + HEADER_AT_MH_OFFSET);
        uint64_t next = original.size();
        for (size_t index : row.moved) {
            EXPECT_EQ(mh_offset + after[index].entry.offs, next) << "entry " << index << " is not where it follows on";
            next += after[index].payload.size();
        }
        EXPECT_EQ(payload_at, next) << "the signature's payload comes last";
        EXPECT_EQ(signed_packet.size(), payload_at + signature_payload_size(uint32_t(after.size())));

        EXPECT_TRUE(header_without_mh_len(signed_packet) == header_without_mh_len(original));
        EXPECT_EQ(read_le32(signed_packet.data() + HEADER_AT_MH_LEN), signed_packet.size() - mh_offset);
        EXPECT_TRUE(std::equal(original.begin() + KVT_HEADER_SIZE, original.begin() + mh_offset,
                               signed_packet.begin() + KVT_HEADER_SIZE))
            << "the KVT_FS area changed";
        EXPECT_TRUE(verifies(signed_packet));
        EXPECT_TRUE(signed_copy(original) == signed_packet) << "the same packet was laid out otherwise";
    }
}

TEST(sign_packet_layout, signing_again_changes_only_the_signature_and_its_digest) {
    packet_plan plan = builder_plan();
    secret_key other;
    public_key other_public;
    crypto_sign_keypair(other_public.data(), other.data());
    ASSERT_TRUE(sign_packet_plan(&plan, other));
    bytes by_builder = build_packet(plan);

    uint32_t payload_at = 0;
    bytes signed_again = signed_copy(by_builder, &payload_at);
    ASSERT_EQ(signed_again.size(), by_builder.size());
    uint32_t signature_at = payload_at + signed_message_size(6);
    uint32_t mh_offset = read_le32(by_builder.data() + HEADER_AT_MH_OFFSET);
    size_t sign_md5_at = mh_offset + 5 * MH_ENTRY_SIZE + ENTRY_AT_MD5SUM;
    for (size_t i = 0; i < by_builder.size(); ++i) {
        bool may_differ = (i >= signature_at && i < signature_at + SIGN_SIGNATURE_SIZE) ||
                          (i >= sign_md5_at && i < sign_md5_at + MD5_DIGEST_SIZE);
        if (!may_differ) {
            ASSERT_EQ(signed_again[i], by_builder[i]) << "byte " << i;
        }
    }
    EXPECT_TRUE(verifies(signed_again));

    // Ed25519 signs alike every time: the builder's packet signed with the same key is the same.
    plan.components.pop_back();
    ASSERT_TRUE(sign_packet_plan(&plan, rfc_secret_key()));
    EXPECT_TRUE(build_packet(plan) == signed_again);
    EXPECT_TRUE(signed_copy(signed_again) == signed_again);
}

TEST(sign_packet_layout, a_sign_payload_of_the_wrong_size_goes_to_the_end) {
    packet_plan plan = builder_plan();
    ASSERT_TRUE(sign_packet_plan(&plan, rfc_secret_key()));
    plan.components.back().len = 100;
    bytes original = build_packet(plan);
    uint32_t payload_at = 0;
    bytes signed_packet = signed_copy(original, &payload_at);
    EXPECT_EQ(payload_at, original.size());
    uint32_t mh_offset = read_le32(original.data() + HEADER_AT_MH_OFFSET);
    size_t sign_entry = mh_offset + 5 * MH_ENTRY_SIZE;
    EXPECT_TRUE(header_without_mh_len(signed_packet) == header_without_mh_len(original));
    EXPECT_TRUE(std::equal(original.begin() + KVT_HEADER_SIZE, original.begin() + long(sign_entry),
                           signed_packet.begin() + KVT_HEADER_SIZE));
    EXPECT_TRUE(std::equal(original.begin() + long(sign_entry) + MH_ENTRY_SIZE, original.end(),
                           signed_packet.begin() + long(sign_entry) + MH_ENTRY_SIZE));
    EXPECT_TRUE(verifies(signed_packet));
}

// A packet made by other tools: header, directory, then the KVT_FS area, then the payload.
bytes packet_with_kvt_fs_after_the_directory(const bytes& area, const bytes& payload) {
    const uint32_t mh_offset = KVT_HEADER_SIZE, kvt_at = mh_offset + 2 * MH_ENTRY_SIZE;
    bytes packet(kvt_at + area.size() + payload.size(), 0);
    memcpy(packet.data(), "Quor KVT", 8);
    write_le32(packet.data() + HEADER_AT_KVT_FS_OFFSET, kvt_at);
    write_le32(packet.data() + HEADER_AT_KVT_FS_LEN, uint32_t(area.size()));
    write_le32(packet.data() + HEADER_AT_MH_OFFSET, mh_offset);
    write_le32(packet.data() + HEADER_AT_MH_LEN, uint32_t(packet.size() - mh_offset));
    uint8_t* uart = packet.data() + mh_offset;
    memcpy(uart, TAG_UART, TAG_SIZE);
    write_le32(uart + ENTRY_AT_OFFS, uint32_t(kvt_at + area.size() - mh_offset));
    write_le32(uart + ENTRY_AT_LEN, uint32_t(payload.size()));
    std::array<uint8_t, MD5_DIGEST_SIZE> digest = digest_of(payload.data(), payload.size());
    memcpy(uart + ENTRY_AT_MD5SUM, digest.data(), digest.size());
    std::copy(area.begin(), area.end(), packet.begin() + kvt_at);
    std::copy(payload.begin(), payload.end(), packet.begin() + long(kvt_at + area.size()));
    return packet;
}

TEST(sign_packet_layout, a_kvt_fs_area_in_the_room_moves_with_its_offset) {
    bytes area = make_kvt_fs_area(with_correction_word(filler(3000, 4)), false);
    bytes payload = filler(200, 5);
    bytes original = packet_with_kvt_fs_after_the_directory(area, payload);
    bytes signed_packet = signed_copy(original);
    uint32_t kvt_at = read_le32(signed_packet.data() + HEADER_AT_KVT_FS_OFFSET);
    EXPECT_EQ(kvt_at, original.size());
    EXPECT_EQ(read_le32(signed_packet.data() + HEADER_AT_KVT_FS_LEN), area.size());
    EXPECT_TRUE(std::equal(area.begin(), area.end(), signed_packet.begin() + kvt_at));
    expect_same_entries(original, signed_packet, {});  // the uart payload lies past the room
    EXPECT_TRUE(verifies(signed_packet));
}

TEST(sign_packet_layout, entries_that_share_a_payload_follow_one_copy) {
    bytes shared = filler(3000, 6);
    packet_plan plan;
    plan.components.push_back(make_component("uart", {}));
    plan.components.push_back(make_component("data", shared));
    component_plan copy = make_component("copy", {});
    copy.offs = layout_packet(plan).offs[1] + MH_ENTRY_SIZE;  // the same bytes, once "copy" is in
    copy.len = uint32_t(shared.size());
    copy.md5sum = digest_of(shared.data(), shared.size());
    plan.components.push_back(copy);
    bytes original = build_packet(plan);
    ASSERT_EQ(entries_of(original)[2].payload, shared);

    bytes signed_packet = signed_copy(original);
    expect_same_entries(original, signed_packet, {1, 2});
    std::vector<read_entry> after = entries_of(signed_packet);
    EXPECT_EQ(after[1].entry.offs, after[2].entry.offs);
    EXPECT_EQ(signed_packet.size(), original.size() + shared.size() + signature_payload_size(4));
}

TEST(sign_packet_layout, a_directory_at_the_end_of_the_file_grows_past_it) {
    packet_plan plan;
    plan.components.push_back(make_component("uart", {}));
    plan.components.push_back(make_erase(0xF0700000, 0x20000));
    bytes original = build_packet(plan);
    uint32_t payload_at = 0;
    bytes signed_packet = signed_copy(original, &payload_at);
    EXPECT_EQ(payload_at, original.size() + MH_ENTRY_SIZE);
    expect_same_entries(original, signed_packet, {});
    EXPECT_TRUE(verifies(signed_packet));
}

struct unsignable_row {
    const char* name;
    bytes packet;
    const char* fault;
};

packet_plan with_components(std::vector<component_plan> components) {
    packet_plan plan;
    plan.components = std::move(components);
    return plan;
}

TEST(sign_packet_layout, refuses_what_cannot_carry_a_signature_the_board_takes) {
    packet_plan no_directory = builder_plan();
    no_directory.with_directory = false;
    packet_plan full = with_components({make_component("uart", {})});
    while (full.components.size() < size_t(MH_MAX_ENTRIES)) full.components.push_back(make_component("abcd", {}));
    packet_plan cut_short = builder_plan();
    cut_short.truncate_to = 20000;
    packet_plan wrong_digest = builder_plan();
    wrong_digest.components[2].corrupt_md5sum = true;
    packet_plan short_kvt_fs = builder_plan();
    short_kvt_fs.kvt_fs_len = 3;
    packet_plan into_directory = builder_plan();
    into_directory.components[3].offs = 0;
    const unsignable_row rows[] = {
        {"not a packet", text_bytes("Quor KVT but short"), "the file is no packet"},
        {"no directory", build_packet(no_directory), "has no directory (mh_offset 0)"},
        {"empty directory", build_packet(packet_plan()), "the directory is empty"},
        {"not uart first", build_packet(with_components({make_component("linx", filler(10, 7), 0xF0100000)})),
         "the updater refuses its directory"},
        {"32 entries", build_packet(full), "the directory has 32 entries"},
        {"cut short", build_packet(cut_short), "the payload of entry 2 (linx) runs past the end of the file"},
        {"wrong digest", build_packet(wrong_digest), "the payload of entry 2 (linx) does not match its digest"},
        {"KVT_FS area shorter than its magic", build_packet(short_kvt_fs), "has kvt_fs_len 3, shorter than"},
        {"payload in the directory", build_packet(into_directory),
         "the payload of entry 3 (rtfs) shares bytes with the header or the directory"},
    };
    for (const unsignable_row& row : rows) {
        SCOPED_TRACE(row.name);
        packet_to_sign prepared;
        std::string error;
        EXPECT_FALSE(prepare_packet_signature(row.packet, &prepared, &error));
        EXPECT_NE(error.find(row.fault), std::string::npos) << error;
    }
}

// ---- signing an existing packet with the command ----------------------------------------------

class external_signing_cli : public signing_cli {
public:
    void SetUp() override {
        signing_cli::SetUp();
        unsigned_ = scratch_path("unsigned.pTFT");
        ASSERT_EQ(mkpacket("-o " + unsigned_ + " --vers 3.01a --image linx:0xF0100000:" + scratch_path("linx.bin"))
                      .exit_code,
                  0);
        for (const char* name : {"message", "signature"}) unlink(scratch_path(name).c_str());
    }

    // What a signer elsewhere does with the message: sign it with its own copy of the key.
    void sign_message_with(const char* holder) {
        bytes message;
        ASSERT_TRUE(read_file(scratch_path("message"), &message));
        secret_key key;
        std::string error;
        ASSERT_TRUE(read_secret_key(key_path(holder, "key"), &key, &error)) << error;
        bytes signature(crypto_sign_BYTES);
        crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), key.data());
        ASSERT_TRUE(write_file(scratch_path("signature"), signature));
    }
    std::string key_path(const char* name, const char* kind) const { return key(name, kind); }
    std::string unsigned_;
};

TEST_F(external_signing_cli, two_steps_give_the_packet_that_sign_packet_gives) {
    ASSERT_EQ(mkpacket("--to-sign " + unsigned_ + " -o " + scratch_path("message")).exit_code, 0);
    sign_message_with("maker");
    command_result attached = mkpacket("--attach-signature " + unsigned_ + " " + scratch_path("signature") + " --key " +
                                       key("maker", "pub") + " -o " + packet_);
    ASSERT_EQ(attached.exit_code, 0) << attached.output;
    EXPECT_EQ(attached.output, "");
    const std::string at_once = scratch_path("at_once.pTFT");
    ASSERT_EQ(mkpacket("--sign-packet " + unsigned_ + " -o " + at_once + " --sign " + key("maker", "key")).exit_code, 0);
    bytes two_steps, one_step, message;
    ASSERT_TRUE(read_file(packet_, &two_steps));
    ASSERT_TRUE(read_file(at_once, &one_step));
    EXPECT_TRUE(two_steps == one_step);

    // The message is the "sign" payload without its signature.
    ASSERT_TRUE(read_file(scratch_path("message"), &message));
    ASSERT_GT(two_steps.size(), message.size() + SIGN_SIGNATURE_SIZE);
    EXPECT_TRUE(std::equal(message.begin(), message.end(), two_steps.end() - long(message.size() + SIGN_SIGNATURE_SIZE)));

    command_result listed = mkpacket("--list " + packet_ + " --key " + key("maker", "pub"));
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_TRUE(ends_with(listed.output, "; verifies with the key\n")) << listed.output;
}

TEST_F(external_signing_cli, attach_refuses_a_signature_that_does_not_verify) {
    ASSERT_EQ(mkpacket("--to-sign " + unsigned_ + " -o " + scratch_path("message")).exit_code, 0);
    sign_message_with("other");
    const std::string attach = "--attach-signature " + unsigned_ + " " + scratch_path("signature");
    command_result refused = mkpacket(attach + " --key " + key("maker", "pub") + " -o " + packet_);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.output.find(": the signature does not verify with the key " + key("maker", "pub")),
              std::string::npos)
        << refused.output;
    EXPECT_NE(access(packet_.c_str(), F_OK), 0) << "a packet was written";

    ASSERT_TRUE(write_file(scratch_path("signature"), bytes(63, 0)));
    refused = mkpacket(attach + " --key " + key("maker", "pub") + " -o " + packet_);
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.output.find("the signature file has 63 bytes, not the 64 of an Ed25519 signature"),
              std::string::npos)
        << refused.output;
    EXPECT_NE(access(packet_.c_str(), F_OK), 0) << "a packet was written";
}

TEST_F(external_signing_cli, pem_keys_serve_wherever_a_key_is_taken) {
    const std::string secret = scratch_path("rfc.pem"), pub = scratch_path("rfc.pub.pem");
    ASSERT_TRUE(write_file(secret, text_bytes(k_rfc_secret_pem)));
    ASSERT_TRUE(write_file(pub, text_bytes(k_rfc_public_pem)));
    ASSERT_EQ(mkpacket(build_args() + " --sign " + secret).exit_code, 0);
    command_result listed = mkpacket("--list " + packet_ + " --key " + pub);
    EXPECT_EQ(listed.exit_code, 0);
    EXPECT_TRUE(ends_with(listed.output, "; verifies with the key\n")) << listed.output;
    command_result checked = mkpacket("--check " + packet_ + " --key " + pub + " -exec_all");
    EXPECT_EQ(checked.exit_code, 0) << checked.output;

    const std::string resigned = scratch_path("resigned.pTFT");
    ASSERT_EQ(mkpacket("--sign-packet " + unsigned_ + " -o " + resigned + " --sign " + secret).exit_code, 0);
    EXPECT_EQ(mkpacket("--list " + resigned + " --key " + pub).exit_code, 0);
    EXPECT_EQ(mkpacket("--list " + resigned + " --key " + key("maker", "pub")).exit_code, EXIT_PACKET_FAULT);
}

struct refused_line_row {
    std::string args;
    int exit_code;
    std::string message;
};

TEST_F(external_signing_cli, refuses_what_it_cannot_do_and_writes_nothing) {
    const std::string in = unsigned_, out = packet_, secret = key("maker", "key"), pub = key("maker", "pub");
    const std::string bad = scratch_path("bad.pTFT");
    ASSERT_EQ(mkpacket("-o " + bad + " --image linx:0xF0100000:" + scratch_path("linx.bin") + " --bad-md5 1").exit_code, 0);
    const refused_line_row rows[] = {
        {"--sign-packet " + in + " -o " + out, 2,
         "--sign-packet takes --sign-packet IN -o OUT --sign SECRET and nothing else"},
        {"--to-sign " + in + " -o " + out + " --key " + pub, 2, "--to-sign takes --to-sign IN -o MESSAGE and nothing else"},
        {"--attach-signature " + in + " -o " + out + " --key " + pub, 2, "needs a value, not the option '-o'"},
        {"--to-sign " + in + " --sign-packet " + in + " -o " + out, 2, "--to-sign and --sign-packet do not go together"},
        {"--sign-packet " + in + " -o " + out + " --sign " + secret + " --sign " + secret, 2, "--sign is given twice"},
        {"--sign-packet " + in + " -o " + out + " --sign " + secret + " --vers 3.01", 2, "unknown argument '--vers'"},
        {"--sign-packet " + in + " -o " + secret + " --sign " + secret, 2, "the output is the input file '" + secret},
        {"--sign-packet " + bad + " -o " + out + " --sign " + secret, 2,
         "mh[1] linx: its payload does not match its digest"},
        {"--to-sign " + bad + " -o " + out, 2, "the board would refuse this packet"},
        {"--sign-packet " + in + " -o " + out + " --sign " + pub, 1, "is neither a quor-ed25519-secret key file"},
        {"--sign-packet " + scratch_path("missing.pTFT") + " -o " + out + " --sign " + secret, 1, "cannot read"},
    };
    for (const refused_line_row& row : rows) {
        SCOPED_TRACE(row.args);
        command_result refused = mkpacket(row.args);
        EXPECT_EQ(refused.exit_code, row.exit_code) << refused.output;
        EXPECT_NE(refused.output.find(row.message), std::string::npos) << refused.output;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << "a file was written";
    }
}

}  // namespace
