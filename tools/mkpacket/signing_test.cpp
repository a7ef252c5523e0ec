// quor_mkpacket's signing commands, run as the built program: key files, a signed packet
// and what --list and --list --key say about it, and about packets that are not as signed.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "builder_test_support.h"
#include "cli.h"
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
        EXPECT_NE(refused.output.find("refuses the packet before it acts\n"), std::string::npos) << refused.output;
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

}  // namespace
