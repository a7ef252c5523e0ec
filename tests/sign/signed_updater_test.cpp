// The signed updater on the simulated board: it takes a packet signed by either of its two
// trusted keys, and refuses every other one before it acts, with its own message and exit
// value 1, nothing written to flash or /tmp and nothing executed. A medium that answers a
// second read otherwise is caught in the buffer that would be written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "board.h"
#include "case_names.h"
#include "expected.h"
#include "lz/lz77_format.h"
#include "sign/signature_layout.h"
#include "signed_packets.h"

namespace {

using case_names::operator<<;

const std::string KEYS_DIR = QUOR_TEST_KEYS_DIR;
const std::vector<std::string> FULL_RUN = {"-list", "-kvt=/tmp/kvt.img", "-version=3.00c", "-exec_all"};

secret_key test_key(const std::string& name) {
    secret_key key{};
    std::string error;
    EXPECT_TRUE(read_secret_key(KEYS_DIR + "/" + name + ".key", &key, &error)) << error;
    return key;
}

bytes updater_bytes() {
    bytes data;
    EXPECT_TRUE(read_file(updater_path(), &data)) << updater_path();
    return data;
}

// What the run left in the board's /tmp, sorted.
std::vector<std::string> tmp_entries(const board& b) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(b.tmp_path(""))) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

board_run run_on(board& b, const std::string& packet, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}, const std::vector<std::string>& preload = {},
                 const std::string& argv0 = "") {
    b.set_flash1(old_flash1());
    b.set_flash2(old_flash2());
    board_options options;
    options.argv0 = argv0;
    options.args = args;
    options.args.push_back(packet);
    options.env = env;
    options.preload = preload;
    return b.run(options);
}

std::string refusal(const std::string& path, const std::string& messages) {
    return no_core_device_line() + using_packet_line(path) + messages + closing_line(updater_path(), 1);
}

bool contains(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

// ---- packets that are taken ------------------------------------------------------------

TEST(signed_updater, programs_extracts_and_hands_over_a_packet_signed_by_a_trusted_key) {
    board b;
    bytes updater = updater_bytes();
    full_packet p = make_full_packet(&updater);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, test_key("first")));
    board_run run = run_on(b, path, FULL_RUN);

    // The gate comes before the hand-over, and the staged copy is a signed updater too: it
    // checks the packet again, the gate with it, before it acts.
    EXPECT_TRUE(contains(run.out, "[fwu] version record found: '3.01a'\n[fwu] handle fwup record\n"
                                  "[fwu] recursive calling '/tmp/fwupd'...\n" +
                                      no_core_device_line() + using_packet_line(path) +
                                      "[fwu] version record found: '3.01a'\nKVT Packet information:\n"))
        << run.out;
    EXPECT_TRUE(contains(run.out, "    mh[6]: sign: offs=")) << run.out;
    EXPECT_TRUE(contains(run.out, closing_line("/tmp/fwupd", 0))) << run.out;
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.flash1 == programmed_flash1(p)) << "linx is not in flash";
    EXPECT_TRUE(run.flash2 == programmed_flash2(p)) << "rtfs and the erase are not in flash";
    bytes result, image;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd.result"), &result));
    EXPECT_TRUE(result == expected_result(p));
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == p.kvt_image);
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"fwupd", "fwupd.result", "kvt.img"}));
}

TEST(signed_updater, takes_a_packet_signed_by_the_second_trusted_key) {
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("second.pTFT", signed_with(p.plan, test_key("second")));
    board_run run = run_on(b, path, {"-kvt=/tmp/kvt.img", "-exec_all"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p));
    EXPECT_TRUE(run.flash2 == programmed_flash2(p));
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"fwupd.result", "kvt.img"}));
}

// A version record longer than the blocks the check hashes in: the gate is held to the
// record's first bytes, which the check kept from its first block, not from its last.
TEST(signed_updater, takes_a_version_record_longer_than_a_hash_block) {
    board b;
    full_packet p = make_full_packet(nullptr);
    bytes record = text_bytes("3.01a");
    record.push_back(0);
    const bytes rest = pattern(70000, 0x66);
    record.insert(record.end(), rest.begin(), rest.end());
    p.plan.components[size_t(entry_index(p.plan, "vers"))].payload = record;
    const std::string path = b.write_packet("long_version.pTFT", signed_with(p.plan, test_key("first")));
    board_run run = run_on(b, path, {"-version=3.00c", "-exec_all"});
    EXPECT_TRUE(contains(run.out, "[fwu] version record found: '3.01a'\n")) << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p));
    EXPECT_TRUE(run.flash2 == programmed_flash2(p));
}

// Empty payloads that the run would write cannot be read whole, by the check no more than
// by their handlers, which read a payload as one item of len bytes: the check refuses the
// packet at the first of them, before anything is staged or programmed. One that the run
// does not write is only hashed.
struct empty_payload {
    const char* name;
    std::vector<const char*> emptied;  // the entries whose payloads are empty
    const char* message;               // the check's refusal; null: the packet is taken
};

class signed_empty_payload : public testing::TestWithParam<empty_payload> {};

TEST_P(signed_empty_payload, is_refused_before_anything_is_done) {
    board b;
    full_packet p = make_full_packet(nullptr);
    packet_plan plan = p.plan;
    plan.components.insert(plan.components.begin() + 1, make_component("fwup", updater_bytes()));
    for (const char* tag : GetParam().emptied) plan.components[size_t(entry_index(plan, tag))].payload.clear();
    const std::string path = b.write_packet("empty.pTFT", signed_with(plan, test_key("first")));
    if (GetParam().message == nullptr) {
        board_run run = run_on(b, path, {"-exec=rtfs"}, {}, {}, "/tmp/fwupd");
        EXPECT_EQ(run.exit_code, 0) << run.out;
        EXPECT_TRUE(run.flash2 == with_range(old_flash2(), 0, p.rtfs));
        return;
    }
    board_run run = run_on(b, path, {"-exec_all"});
    EXPECT_EQ(run.out, refusal(path, GetParam().message));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

INSTANTIATE_TEST_SUITE_P(
    signed_updater, signed_empty_payload,
    testing::Values(empty_payload{"updater_and_image", {"fwup", "linx"}, "[fwu] ***E: cannot read record 'fwup', errno=0\n"},
                    empty_payload{"image", {"linx"}, "[fwu] ***E: cannot read record 'linx', errno=0\n"},
                    empty_payload{"updater_of_the_staged_copy", {"fwup"}, nullptr}),
    [](const testing::TestParamInfo<empty_payload>& info) { return std::string(info.param.name); });

// ---- packets that are refused before anything is done ----------------------------------

struct tampering {
    std::string name;
    std::function<bytes(const full_packet&)> make;   // the packet file as it reaches the board
    std::string messages;                            // what the updater says between opening and closing
};

const std::string HEADER_DIFFERS = "[fwu] ***E: header differs from its signature\n";
const std::string DIRECTORY_DIFFERS = "[fwu] ***E: directory differs from its signature\n";
const std::string MALFORMED = "[fwu] ***E: malformed signature record\n";
const std::string UNTRUSTED = "[fwu] ***E: packet not signed by a trusted key\n";
const std::string UNSIGNED = "[fwu] ***E: packet carries no signature\n";

std::string record_differs(const char* tag) {
    return std::string("[fwu] ***E: record '") + tag + "' differs from its signature\n";
}

packet_plan signed_plan(const full_packet& p) { return signed_with(p.plan, test_key("first")); }

// The signed packet with one byte inverted.
tampering flipped(const std::string& name, std::function<size_t(const packet_plan&)> where, uint8_t mask,
                  const std::string& messages) {
    return {name,
            [where, mask](const full_packet& p) {
                packet_plan plan = signed_plan(p);
                bytes file = build_packet(plan);
                file[where(plan)] ^= mask;
                return file;
            },
            messages};
}

// The signed packet with the directory changed after signing.
tampering rebuilt(const std::string& name, std::function<void(packet_plan*)> change, const std::string& messages) {
    return {name,
            [change](const full_packet& p) {
                packet_plan plan = signed_plan(p);
                change(&plan);
                return build_packet(plan);
            },
            messages};
}

// One byte of the signature payload changed, and its digest made to fit, as an attacker
// who knows MD5 would: only the signature can tell.
tampering resigned_md5(const std::string& name, std::function<size_t(const bytes&)> where_in_payload,
                       const std::string& messages) {
    return rebuilt(name,
                   [where_in_payload](packet_plan* plan) {
                       bytes& payload = plan->components.back().payload;
                       payload[where_in_payload(payload)] ^= 0x01;
                   },
                   messages);
}

size_t at_entry_field(const packet_plan& plan, const char* tag, int field) {
    return packet_map(plan).entry(size_t(entry_index(plan, tag))) + size_t(field);
}

std::vector<tampering> tamperings() {
    std::vector<tampering> cases = {
        flipped("header_unread_byte", [](const packet_plan&) { return size_t(10); }, 0x01, HEADER_DIFFERS),
        flipped("header_kvt_fs_offset", [](const packet_plan&) { return size_t(HEADER_AT_KVT_FS_OFFSET); }, 0x01,
                HEADER_DIFFERS),
        flipped("header_kvt_fs_len", [](const packet_plan&) { return size_t(HEADER_AT_KVT_FS_LEN); }, 0x01,
                HEADER_DIFFERS),
        flipped("header_version", [](const packet_plan&) { return size_t(HEADER_AT_VERSION); }, 0x01, HEADER_DIFFERS),
        flipped("header_hardware", [](const packet_plan&) { return size_t(HEADER_AT_HARDWARE + 3); }, 0x01,
                HEADER_DIFFERS),
        flipped("header_mh_len", [](const packet_plan&) { return size_t(HEADER_AT_MH_LEN); }, 0x01, HEADER_DIFFERS),
        // A header or directory that the reader itself refuses never gets as far as the signature.
        flipped("header_magic", [](const packet_plan&) { return size_t(0); }, 0x01,
                "[fwu] ***E: invalid KVT header\n"),
        flipped("header_mh_offset", [](const packet_plan&) { return size_t(HEADER_AT_MH_OFFSET + 3); }, 0x80,
                "[fwu] ***E: cannot read MH header\n"),
        flipped("kvt_fs_coded_stream", [](const packet_plan& plan) { return size_t(KVT_HEADER_SIZE) + plan.kvt_fs.size() / 2; },
                0x01, "[fwu] ***E: KVT_FS area differs from its signature\n"),
        flipped("kvt_fs_after_the_stream", [](const packet_plan& plan) { return size_t(KVT_HEADER_SIZE) + plan.kvt_fs.size() - 1; },
                0x01, "[fwu] ***E: KVT_FS area differs from its signature\n"),
        flipped("signature_magic_digest_unfixed",
                [](const packet_plan& plan) { return packet_map(plan).payload(plan.components.size() - 1); }, 0x01,
                MALFORMED),
        resigned_md5("signature_bytes", [](const bytes& payload) { return payload.size() - 1; }, UNTRUSTED),
        resigned_md5("signed_payload_hash", [](const bytes&) { return size_t(SIGN_AT_RECORDS + 3 * SIGN_RECORD_SIZE + RECORD_AT_HASH); },
                     UNTRUSTED),
        resigned_md5("signature_magic", [](const bytes&) { return size_t(0); }, MALFORMED),
        resigned_md5("signature_entry_count", [](const bytes&) { return size_t(SIGN_AT_ENTRY_COUNT); }, MALFORMED),
        rebuilt("component_added", [](packet_plan* plan) {
            plan->components.insert(plan->components.end() - 1, make_erase(FLASH1_START, 0x10000));
        }, MALFORMED),
        rebuilt("component_removed", [](packet_plan* plan) {
            plan->components.erase(plan->components.begin() + entry_index(*plan, "rtfs"));
        }, MALFORMED),
        rebuilt("components_reordered", [](packet_plan* plan) {
            std::swap(plan->components[size_t(entry_index(*plan, "linx"))], plan->components[size_t(entry_index(*plan, "rtfs"))]);
        }, DIRECTORY_DIFFERS),
        rebuilt("signature_moved_up", [](packet_plan* plan) {
            std::rotate(plan->components.begin() + 1, plan->components.end() - 1, plan->components.end());
        }, DIRECTORY_DIFFERS),
        rebuilt("signature_dropped", [](packet_plan* plan) { plan->components.pop_back(); }, UNSIGNED),
        {"another_keys_signature", [](const full_packet& p) { return build_packet(signed_with(p.plan, test_key("other"))); },
         UNTRUSTED},
        {"unsigned", [](const full_packet& p) { return build_packet(p.plan); }, UNSIGNED},
    };
    for (const char* tag : {"uart", "vers", "fwup", "linx", "rtfs"}) {
        cases.push_back(flipped(std::string("payload_") + tag,
                                [tag](const packet_plan& plan) {
                                    int i = entry_index(plan, tag);
                                    return packet_map(plan).payload(size_t(i)) + plan.components[size_t(i)].payload.size() / 2;
                                },
                                0x01, record_differs(tag)));
    }
    // The maker's key over a hash that the payload does not have, off in its last byte alone:
    // a payload is held to the whole of its signed hash.
    cases.push_back({"signed_hash_off_in_its_last_byte",
                     [](const full_packet& p) {
                         packet_to_sign prepared;
                         std::string error;
                         EXPECT_TRUE(prepare_packet_signature(build_packet(p.plan), &prepared, &error)) << error;
                         const size_t record = SIGN_AT_RECORDS + size_t(entry_index(p.plan, "linx")) * SIGN_RECORD_SIZE;
                         prepared.placement.packet[prepared.placement.payload_at + record + RECORD_AT_HASH +
                                                   SIGN_HASH_SIZE - 1] ^= 0x01;
                         sign_prepared_packet(&prepared, test_key("first"));
                         return prepared.placement.packet;
                     },
                     record_differs("linx")});
    // Every field of every entry that the updater decodes.
    struct field {
        const char* name;
        int at;
    };
    const field fields[] = {{"tag", 0}, {"offs", ENTRY_AT_OFFS}, {"len", ENTRY_AT_LEN}, {"flash", ENTRY_AT_FLASH},
                            {"md5sum", ENTRY_AT_MD5SUM + 15}};
    for (const char* tag : {"uart", "vers", "fwup", "linx", "rtfs", "eras", "sign"}) {
        for (const field& f : fields) {
            std::string messages = DIRECTORY_DIFFERS;
            bool sign = std::string(tag) == "sign";
            if (f.at == 0) messages = sign ? UNSIGNED : std::string(tag) == "uart" ? "[fwu] ***E: invalid MH header\n" : messages;
            // The signature's own place, length and digest find and check its payload.
            if (sign && (f.at == ENTRY_AT_OFFS || f.at == ENTRY_AT_LEN || f.at == ENTRY_AT_MD5SUM + 15)) messages = MALFORMED;
            cases.push_back(flipped(std::string("entry_") + tag + "_" + f.name,
                                    [tag, f](const packet_plan& plan) { return at_entry_field(plan, tag, f.at); },
                                    f.at == 0 ? 0x20 : 0x01, messages));
        }
    }
    return cases;
}

class refused : public testing::TestWithParam<tampering> {};

TEST_P(refused, before_anything_is_listed_staged_extracted_or_written) {
    board b;
    bytes updater = updater_bytes();
    full_packet p = make_full_packet(&updater);
    const std::string path = b.work_path("tampered.pTFT");
    ASSERT_TRUE(write_file(path, GetParam().make(p)));
    board_run run = run_on(b, path, FULL_RUN);
    EXPECT_EQ(run.out, refusal(path, GetParam().messages));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1()) << "flash area 1 was written";
    EXPECT_TRUE(run.flash2 == old_flash2()) << "flash area 2 was written";
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

INSTANTIATE_TEST_SUITE_P(tampered_packets, refused, testing::ValuesIn(tamperings()),
                         [](const testing::TestParamInfo<tampering>& info) { return info.param.name; });

// ---- a medium that answers the second read otherwise -----------------------------------

struct changing_run {
    board_run run;
    std::string path;
};

// The signed full packet, read through a medium whose byte at offset_of(plan) changes after
// its first read, which is the signature check's.
changing_run run_on_changing_medium(board& b, const full_packet& p, std::function<size_t(const packet_plan&)> offset_of,
                                    const std::vector<std::string>& args = {"-kvt=/tmp/kvt.img", "-exec_all"}) {
    packet_plan plan = signed_plan(p);
    changing_run r;
    r.path = b.write_packet("changing.pTFT", plan);
    r.run = run_on(b, r.path, args,
                   {"QUOR_CHANGING_FILE=" + r.path, "QUOR_CHANGING_AT=" + std::to_string(offset_of(plan))},
                   {preload_library("libquor_changing_media.so")});
    return r;
}

size_t middle_of(const packet_plan& plan, const char* tag) {
    int i = entry_index(plan, tag);
    return packet_map(plan).payload(size_t(i)) + plan.components[size_t(i)].payload.size() / 2;
}

// The images and the updater that a run writes are written from the buffer the check read:
// what the medium would answer a second time never reaches flash or /tmp.
TEST(signed_updater, changed_second_answer_never_reaches_flash) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    changing_run r = run_on_changing_medium(b, p, [](const packet_plan& plan) { return middle_of(plan, "linx"); });
    EXPECT_FALSE(contains(r.run.out, "***E: record")) << r.run.out;
    EXPECT_EQ(r.run.exit_code, 0);
    EXPECT_TRUE(r.run.flash1 == programmed_flash1(p)) << "flash does not hold the signed linx";
    EXPECT_TRUE(r.run.flash2 == programmed_flash2(p));
}

TEST(signed_updater, changed_second_answer_is_never_staged) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    bytes updater = updater_bytes();
    full_packet p = make_full_packet(&updater);
    changing_run r = run_on_changing_medium(b, p, [](const packet_plan& plan) { return middle_of(plan, "fwup"); });
    EXPECT_TRUE(contains(r.run.out, "[fwu] recursive calling '/tmp/fwupd'...\n")) << r.run.out;
    EXPECT_EQ(r.run.exit_code, 0);
    bytes staged;
    ASSERT_TRUE(read_file(b.tmp_path("fwupd"), &staged));
    EXPECT_TRUE(staged == updater) << "/tmp/fwupd is not the signed updater";
    EXPECT_TRUE(r.run.flash1 == programmed_flash1(p));
}

// Without the memory to keep a payload from the check to its use, the payload is read
// again when it is used, and that read is held to the signed hash in the buffer that would
// then be written. After the first read that differs nothing more is programmed: the medium
// has shown that it answers otherwise, and the components after it stay as they were.
struct read_again {
    const char* name;
    const char* tag;        // the payload that the check has no memory to keep
    const char* heading;    // what the updater says as it begins to use it
};

// The number of the updater's first malloc call for size bytes, from the fault preload's log
// ("malloc <n> <size> program"); empty when there is none.
std::string first_malloc_of(const std::string& log_path, size_t size) {
    bytes calls;
    if (!read_file(log_path, &calls)) return std::string();
    const std::string text(calls.begin(), calls.end());
    const size_t at = text.find(" " + std::to_string(size) + " program\n");
    if (at == std::string::npos) return std::string();
    const size_t start = text.rfind("malloc ", at);
    return start == std::string::npos ? std::string() : text.substr(start + 7, at - start - 7);
}

class changed_when_read_again : public testing::TestWithParam<read_again> {};

TEST_P(changed_when_read_again, is_caught_and_stops_all_programming) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const read_again& c = GetParam();
    board b;
    bytes updater = updater_bytes();
    const bool stages = std::string(c.tag) == "fwup";
    full_packet p = make_full_packet(stages ? &updater : nullptr);
    const size_t size = p.plan.components[size_t(entry_index(p.plan, c.tag))].payload.size();
    const std::string log = b.work_path("calls.log");
    auto run_with = [&](const std::vector<std::string>& fault) {
        packet_plan plan = signed_plan(p);
        const std::string path = b.write_packet("changing.pTFT", plan);
        std::vector<std::string> env = {"QUOR_CHANGING_FILE=" + path,
                                        "QUOR_CHANGING_AT=" + std::to_string(middle_of(plan, c.tag))};
        env.insert(env.end(), fault.begin(), fault.end());
        return run_on(b, path, {"-exec_all"}, env,
                      {preload_library("libquor_changing_media.so"), preload_library("libquor_fault_inject.so")});
    };
    // A first run finds which allocation the check keeps the payload in.
    ASSERT_EQ(run_with({"QUOR_FAULT_LOG=" + log}).exit_code, 0);
    const std::string nth = first_malloc_of(log, size);
    ASSERT_FALSE(nth.empty()) << "no allocation of the payload's size";
    std::filesystem::remove(b.tmp_path("fwupd"));

    board_run run = run_with({"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + nth});
    const size_t used = run.out.find(c.heading);
    const size_t caught = run.out.find("[fwu] ***E: record changed since its signature was checked\n");
    ASSERT_NE(used, std::string::npos) << run.out;
    ASSERT_NE(caught, std::string::npos) << run.out;
    EXPECT_LT(used, caught) << run.out;
    EXPECT_EQ(run.out.find("[fwu] handling", caught), std::string::npos)
        << "a component was programmed after it:\n" << run.out;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1()) << "flash area 1 was written";
    EXPECT_TRUE(run.flash2 == old_flash2()) << "flash area 2 was written";
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

INSTANTIATE_TEST_SUITE_P(
    signed_updater, changed_when_read_again,
    testing::Values(read_again{"first_image", "linx", "[fwu] handling record 'linx': "},
                    read_again{"staged_updater", "fwup", "[fwu] handle fwup record\n"}),
    [](const testing::TestParamInfo<read_again>& info) { return std::string(info.param.name); });

// Without the memory to keep a payload from the check to its use, the handler reads it again
// and holds it to its signed hash: from a medium that answers as before, it is programmed,
// and so is everything after it.
TEST(signed_updater, payload_read_again_as_before_is_programmed) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("pressed.pTFT", signed_plan(p));
    const std::string log = b.work_path("calls.log");
    const std::vector<std::string> preload = {preload_library("libquor_fault_inject.so")};
    ASSERT_EQ(run_on(b, path, {"-exec_all"}, {"QUOR_FAULT_LOG=" + log}, preload).exit_code, 0);
    const std::string nth = first_malloc_of(log, p.linx.size());
    ASSERT_FALSE(nth.empty()) << "no allocation of the image's size";
    board_run run = run_on(b, path, {"-exec_all"}, {"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + nth}, preload);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(run.flash1 == programmed_flash1(p) && run.flash2 == programmed_flash2(p)) << run.out;
}

// The expander never reads the bytes after its end marker; they are hashed all the same
// before the result file is written, where the word sum alone would not have noticed. The
// image is written under a name of its own beside the -kvt= path, which it takes only once
// the area's hash holds: what the medium answered is never found at the path.
TEST(signed_updater, changed_image_area_leaves_no_image_and_no_result_file) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    changing_run r = run_on_changing_medium(b, p, [](const packet_plan& plan) {
        return size_t(KVT_HEADER_SIZE) + plan.kvt_fs.size() - KVT_TRAILER_SIZE / 2;
    });
    EXPECT_TRUE(contains(r.run.out, "--- crc = 00000000, err=(null),END_OF_STREAM\n"
                                    "[fwu] ***E: KVT_FS area changed since its signature was checked\n"))
        << r.run.out;
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
    EXPECT_TRUE(r.run.flash1 == old_flash1() && r.run.flash2 == old_flash2()) << "flash was written";
}

// The number of the first call of the fault log's kind that comes after its first line
// naming `after`; empty when there is none.
std::string first_call_after(const std::string& log_path, const std::string& after, const std::string& kind) {
    bytes raw;
    if (!read_file(log_path, &raw)) return "";
    const std::string text(raw.begin(), raw.end());
    size_t at = text.find(after);
    if (at == std::string::npos) return "";
    at = text.find("\n" + kind + " ", at);
    if (at == std::string::npos) return "";
    at += kind.size() + 2;
    return text.substr(at, text.find(' ', at) - at);
}

// A read of the area that fails while the expander takes it: the stream hands out nothing
// of that read, and the reads after it give the rest of the area, which hashes as signed.
// The failure alone refuses the image, which never takes the -kvt= name.
TEST(signed_updater, failed_read_of_the_area_while_it_expands_leaves_no_image) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("read_fails.pTFT", signed_plan(p));
    const std::vector<std::string> args = {"-kvt=/tmp/kvt.img"};
    const std::vector<std::string> preload = {preload_library("libquor_fault_inject.so")};
    const std::string log = b.work_path("calls.log");
    // A first run finds the first read of the packet after the image's file is made.
    ASSERT_EQ(run_on(b, path, args, {"QUOR_FAULT_LOG=" + log}, preload).exit_code, 0);
    const std::string nth = first_call_after(log, "/tmp/kvt.img", "fread");
    ASSERT_NE(nth, "") << "no read after the image's file is made";
    std::filesystem::remove_all(b.tmp_path(""));
    std::filesystem::create_directory(b.tmp_path(""));

    board_run run = run_on(b, path, args, {"QUOR_FAULT_CALL=fread", "QUOR_FAULT_AT=" + nth}, preload);
    EXPECT_TRUE(contains(run.out, "[fwu] ***E: KVT_FS area changed since its signature was checked\n")) << run.out;
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

// An earlier image at the path stays, byte for byte, with its own mode.
TEST(signed_updater, changed_coded_stream_leaves_the_earlier_image) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    const bytes earlier = pattern(3000, 0x0e1);
    ASSERT_TRUE(write_file(b.tmp_path("kvt.img"), earlier));
    ASSERT_EQ(chmod(b.tmp_path("kvt.img").c_str(), 0640), 0);
    changing_run r = run_on_changing_medium(b, p, [](const packet_plan& plan) {
        return size_t(KVT_HEADER_SIZE) + plan.kvt_fs.size() / 2;
    });
    EXPECT_TRUE(contains(r.run.out, "[fwu] ***E: KVT_FS area changed since its signature was checked\n")) << r.run.out;
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"kvt.img"}));
    bytes image;
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == earlier) << "the earlier image was destroyed";
    struct stat st;
    ASSERT_EQ(stat(b.tmp_path("kvt.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_TRUE(r.run.flash1 == old_flash1() && r.run.flash2 == old_flash2()) << "flash was written";
}

// The version gate reads the record once more; a newer version there must not open it.
TEST(signed_updater, changed_version_record_does_not_pass_the_gate) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    // The packet stream reads ahead in blocks of 8 KiB: a first payload of 64 KiB or more
    // that ends on a block boundary leaves the record to be read on its own, once by the
    // check and once by the gate.
    constexpr size_t STREAM_BLOCK = 8192;
    packet_map signed_map(signed_plan(p));
    size_t uart_at = signed_map.payload(0);
    p.plan.components[0].payload =
        pattern(64 * 1024 + (STREAM_BLOCK - (uart_at + 64 * 1024) % STREAM_BLOCK) % STREAM_BLOCK, 0x55);
    changing_run r = run_on_changing_medium(
        b, p, [](const packet_plan& plan) { return packet_map(plan).payload(size_t(entry_index(plan, "vers"))); },
        {"-version=3.00c", "-exec_all"});
    EXPECT_TRUE(contains(r.run.out, "[fwu] ***E: record changed since its signature was checked\n"
                                    "[fwu] package version not newer than firmware: execution aborted\n"))
        << r.run.out;
    EXPECT_EQ(r.run.exit_code, 1);
    EXPECT_TRUE(r.run.flash1 == old_flash1() && r.run.flash2 == old_flash2()) << "flash was written";
}

// ---- refusals that the check makes before anything is done ----------------------------

std::string refusal_with(const std::string& path, const std::string& messages, int exit_value) {
    return no_core_device_line() + using_packet_line(path) + messages + closing_line(updater_path(), exit_value);
}

// An older packet that carries an updater: the gate comes before the hand-over, so the
// older updater is never staged, let alone run.
TEST(signed_updater, older_packet_is_refused_before_its_updater_is_staged) {
    board b;
    bytes updater = updater_bytes();
    full_packet p = make_full_packet(&updater);
    const std::string path = b.write_packet("older.pTFT", signed_with(p.plan, test_key("first")));
    board_run run = run_on(b, path, {"-kvt=/tmp/kvt.img", "-version=3.01b", "-exec_all"});
    EXPECT_EQ(run.out, refusal_with(path,
                                    "[fwu] version record found: '3.01a'\n"
                                    "[fwu] package version not newer than firmware: execution aborted\n",
                                    4));
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

TEST(signed_updater, packet_without_a_version_record_is_refused_by_the_gate) {
    board b;
    full_packet p = make_full_packet(nullptr);
    p.plan.components.erase(p.plan.components.begin() + entry_index(p.plan, "vers"));
    const std::string path = b.write_packet("unversioned.pTFT", signed_with(p.plan, test_key("first")));
    board_run run = run_on(b, path, FULL_RUN);
    EXPECT_EQ(run.out, refusal_with(path, "[fwu] ***E: no version record in packet: execution aborted\n", 4));
    EXPECT_EQ(run.exit_code, 4);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
}

class short_kvt_area : public testing::TestWithParam<uint32_t> {};

// An area shorter than its magic would have the expander read past it into bytes that the
// signature does not bind. Such a packet is refused before the output is opened, so an
// earlier image stays; a run that does not expand the area takes the packet.
TEST_P(short_kvt_area, is_refused_before_the_output_is_opened) {
    board b;
    full_packet p = make_full_packet(nullptr);
    p.plan.kvt_fs_len = GetParam();
    const std::string path = b.write_packet("short.pTFT", signed_with(p.plan, test_key("first")));
    const bytes earlier = pattern(3000, 0x0e1);
    ASSERT_TRUE(write_file(b.tmp_path("kvt.img"), earlier));
    board_run run = run_on(b, path, FULL_RUN);
    EXPECT_EQ(run.out, refusal_with(path,
                                    "[fwu] ***E: KVT_FS area of " + std::to_string(GetParam()) +
                                        " bytes cannot hold its magic\n",
                                    1));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"kvt.img"}));
    bytes image;
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == earlier) << "the earlier image was touched";

    board_run programming = run_on(b, path, {"-exec_all"});
    EXPECT_EQ(programming.exit_code, 0) << programming.out;
    EXPECT_TRUE(programming.flash1 == programmed_flash1(p) && programming.flash2 == programmed_flash2(p));
}

INSTANTIATE_TEST_SUITE_P(signed_updater, short_kvt_area, testing::Values(0u, 1u, 2u, 3u),
                         [](const testing::TestParamInfo<uint32_t>& info) {
                             return "kvt_fs_len_" + std::to_string(info.param);
                         });

// ---- where the image goes --------------------------------------------------------------

// An image that replaces an earlier file takes its place whole, with the earlier file's mode,
// and leaves nothing else beside it.
TEST(signed_updater, image_replaces_an_earlier_file_whole) {
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, test_key("first")));
    ASSERT_TRUE(write_file(b.tmp_path("kvt.img"), pattern(300000, 0x0e1)));
    ASSERT_EQ(chmod(b.tmp_path("kvt.img").c_str(), 0604), 0);
    board_run run = run_on(b, path, {"-kvt=/tmp/kvt.img"});
    EXPECT_EQ(run.exit_code, 0) << run.out;
    bytes image;
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == p.kvt_image);
    struct stat st;
    ASSERT_EQ(stat(b.tmp_path("kvt.img").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"fwupd.result", "kvt.img"}));
}

// A FIFO (like a device) is written directly, as by the unsigned updater: the reader at its
// other end gets the image, and the FIFO stays a FIFO.
TEST(signed_updater, image_goes_straight_into_a_fifo) {
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, test_key("first")));
    const std::string fifo = b.work_path("image.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The reader never blocks: it drains the FIFO until the run is over and no writer is left,
    // so a run that never opens the FIFO cannot keep the test waiting.
    bytes received;
    std::atomic<bool> run_over{false};
    int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    std::thread reader([&] {
        uint8_t chunk[65536];
        for (;;) {
            bool last_look = run_over;
            ssize_t got = read(fd, chunk, sizeof chunk);
            if (got > 0) {
                received.insert(received.end(), chunk, chunk + got);
                continue;
            }
            if (got == 0 && last_look) return;  // no writer left, and none to come
            usleep(2000);
        }
    });
    board_run run = run_on(b, path, {"-kvt=" + fifo});
    run_over = true;
    reader.join();
    close(fd);
    EXPECT_EQ(run.exit_code, 0) << run.out;
    EXPECT_TRUE(received == p.kvt_image) << "the FIFO's reader got " << received.size() << " bytes";
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    std::vector<std::string> work;
    for (const auto& entry : std::filesystem::directory_iterator(b.work_path(""))) work.push_back(entry.path().filename());
    std::sort(work.begin(), work.end());
    EXPECT_EQ(work, (std::vector<std::string>{"image.fifo", "signed.pTFT"}));
}

// An output that cannot be opened fails as the unsigned updater's open of the path does,
// and the earlier image stays: an empty name has nothing to replace, and on a read-only /tmp
// the image that would replace the earlier one gets no name of its own.
struct unopened_output {
    std::string name;
    std::string kvt_out;
    bool tmp_readonly;
    int errno_value;
};

class output_not_opened : public testing::TestWithParam<unopened_output> {};

TEST_P(output_not_opened, fails_as_its_open_would) {
    const unopened_output& c = GetParam();
    board b;
    full_packet p = make_full_packet(nullptr);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, test_key("first")));
    const bytes earlier = pattern(3000, 0x0e1);
    ASSERT_TRUE(write_file(b.tmp_path("kvt.img"), earlier));
    board_options options;
    options.args = {"-kvt=" + c.kvt_out, path};
    options.tmp_readonly = c.tmp_readonly;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, refusal_with(path,
                                    "[fwu] ***E: cannot open KVT output file '" + c.kvt_out +
                                        "', errno=" + std::to_string(c.errno_value) +
                                        "\n[fwu] ***E: unexpected return code 1\n",
                                    257));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"kvt.img"}));
    bytes image;
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image == earlier) << "the earlier image was touched";
}

INSTANTIATE_TEST_SUITE_P(signed_updater, output_not_opened,
                         testing::Values(unopened_output{"empty_name", "", false, ENOENT},
                                         unopened_output{"read_only_tmp", "/tmp/kvt.img", true, EROFS}),
                         [](const testing::TestParamInfo<unopened_output>& info) { return info.param.name; });

// An area of its magic alone is signed like any other and leaves the expander nothing to
// read: as from the unsigned updater, the image is empty, it replaces the earlier one, and
// the run goes on.
TEST(signed_updater, area_of_its_magic_alone_gives_an_empty_image) {
    board b;
    full_packet p = make_full_packet(nullptr);
    p.plan.kvt_fs_len = uint32_t(sizeof KVT_FS_MAGIC);
    const std::string path = b.write_packet("signed.pTFT", signed_with(p.plan, test_key("first")));
    ASSERT_TRUE(write_file(b.tmp_path("kvt.img"), pattern(3000, 0x0e1)));
    board_run run = run_on(b, path, {"-kvt=/tmp/kvt.img", "-exec_all"});
    EXPECT_TRUE(contains(run.out, "--- decompressed 0 bytes. output len = 0\n")) << run.out;
    EXPECT_EQ(run.exit_code, 0) << run.out;
    bytes image = {0};
    ASSERT_TRUE(read_file(b.tmp_path("kvt.img"), &image));
    EXPECT_TRUE(image.empty()) << image.size() << " bytes";
    EXPECT_EQ(tmp_entries(b), (std::vector<std::string>{"fwupd.result", "kvt.img"}));
    EXPECT_TRUE(run.flash1 == programmed_flash1(p) && run.flash2 == programmed_flash2(p));
}

// Without the memory to keep the packet's updater from the check to its staging, it is read
// again, and that read is held to the signed hash before anything is staged: a changed
// updater is never staged, and the running program, which goes on with the run itself,
// programs nothing from a medium that has answered otherwise.
TEST(signed_updater, updater_read_again_is_checked_before_it_is_staged) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    bytes updater = updater_bytes();
    full_packet p = make_full_packet(&updater);
    const std::string log = b.work_path("calls.log");
    auto run_with = [&](const std::vector<std::string>& fault) {
        packet_plan plan = signed_plan(p);
        const std::string path = b.write_packet("changing.pTFT", plan);
        std::vector<std::string> env = {"QUOR_CHANGING_FILE=" + path,
                                        "QUOR_CHANGING_AT=" + std::to_string(middle_of(plan, "fwup"))};
        env.insert(env.end(), fault.begin(), fault.end());
        return run_on(b, path, {"-exec_all"}, env,
                      {preload_library("libquor_changing_media.so"), preload_library("libquor_fault_inject.so")});
    };
    // A first run finds which allocation the check keeps the updater in.
    ASSERT_EQ(run_with({"QUOR_FAULT_LOG=" + log}).exit_code, 0);
    ASSERT_EQ(unlink(b.tmp_path("fwupd").c_str()), 0);
    bytes calls;
    ASSERT_TRUE(read_file(log, &calls));
    std::string text(calls.begin(), calls.end());
    size_t at = text.find(" " + std::to_string(updater.size()) + " program\n");
    ASSERT_NE(at, std::string::npos) << "no allocation of the updater's size";
    size_t start = text.rfind("malloc ", at);
    ASSERT_NE(start, std::string::npos);
    std::string nth = text.substr(start + 7, at - start - 7);

    board_run run = run_with({"QUOR_FAULT_CALL=malloc", "QUOR_FAULT_AT=" + nth});
    EXPECT_TRUE(contains(run.out, "[fwu] handle fwup record\n[fwu] ***E: record changed since its signature was checked\n"))
        << run.out;
    EXPECT_FALSE(contains(run.out, "recursive calling")) << run.out;
    EXPECT_TRUE(tmp_entries(b).empty()) << "something was staged";
    EXPECT_EQ(run.exit_code, 1);
    // Once a payload was found changed, no component is programmed.
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
}

// A run on a medium that finds the packet file ending at cut from its second read over it on.
board_run run_on_cut_medium(board& b, const std::string& path, const std::vector<std::string>& args, size_t cut) {
    return run_on(b, path, args, {"QUOR_CHANGING_FILE=" + path, "QUOR_CHANGING_END=" + std::to_string(cut)},
                  {preload_library("libquor_changing_media.so")});
}

// A medium that finds the packet ending in the middle of the KVT_FS area once the check has
// read the area whole: the expander's stream ends short of the area's end, and no result
// file is written whatever the word sum of what was expanded, nor the image at its path.
TEST(signed_updater, area_that_ends_early_on_its_second_read_leaves_no_result_file) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    packet_plan plan = signed_plan(p);
    const std::string path = b.write_packet("cut.pTFT", plan);
    const size_t cut = size_t(KVT_HEADER_SIZE) + plan.kvt_fs.size() / 2;
    board_run run = run_on_cut_medium(b, path, {"-kvt=/tmp/kvt.img", "-exec_all"}, cut);
    EXPECT_TRUE(contains(run.out, ",Fatal error in InputBit !\n[fwu] ***E: KVT_FS area changed since its signature was checked\n"))
        << run.out;
    EXPECT_EQ(run.exit_code, 1);
    // The image that was not as signed never takes the -kvt= name.
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
}

// A medium that ends early from its second read over the cut on: the reader's first reads
// find the packet whole, and the check's own reads meet its end, in the header it reads
// again, in the KVT_FS area, or in a payload that the run writes. The packet is refused
// whole.
struct early_end {
    std::string name;
    size_t (*cut)(const packet_plan& plan);
};

// Each cut lies within the first buffer that the reader fills at the header or at the
// directory, so that the reader's read is the first one over it.
const early_end EARLY_ENDS[] = {
    {"in_the_header_read_again", [](const packet_plan&) { return size_t(10); }},
    {"in_the_kvt_fs_area", [](const packet_plan&) { return size_t(KVT_HEADER_SIZE) + 100; }},
    {"in_a_payload_that_the_run_writes",
     [](const packet_plan& plan) { return packet_map(plan).payload(size_t(entry_index(plan, "linx"))) + 100; }},
};

class ends_early_for_the_check : public testing::TestWithParam<early_end> {};

TEST_P(ends_early_for_the_check, is_refused_before_anything_is_done) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    full_packet p = make_full_packet(nullptr);
    packet_plan plan = signed_plan(p);
    const std::string path = b.write_packet("cut.pTFT", plan);
    board_run run = run_on_cut_medium(b, path, FULL_RUN, GetParam().cut(plan));
    EXPECT_EQ(run.out, refusal(path, "[fwu] ***E: cannot read signed data, errno=0\n"));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(tmp_entries(b).empty()) << "the run left files in /tmp";
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
}

INSTANTIATE_TEST_SUITE_P(signed_updater, ends_early_for_the_check, testing::ValuesIn(EARLY_ENDS),
                         [](const testing::TestParamInfo<early_end>& info) { return info.param.name; });

// A medium that answers the first read of the header with other fields than the signed
// ones, and the check's second read with the signed header: the run's fields are those of
// the first read, so the check refuses the packet all the same.
struct first_header_read {
    std::string name;
    size_t at;  // the header byte that the first read gives inverted
};

class header_read_first_otherwise : public testing::TestWithParam<first_header_read> {};

// A packet without a KVT_FS area and over 8 KiB, so that the check reads the header anew
// rather than from the stream's buffer. For the directory's offset, the first read points
// the reader 0xFF00 bytes further on, into bytes that nothing binds, where a copy of the
// directory and of the signature record lead it to the check as far as the header.
bytes packet_read_first_otherwise(const first_header_read& c) {
    packet_plan plan;
    plan.components = {make_component("uart", text_bytes("uart settings")), make_component("vers", text_bytes("3.01a")),
                       make_component("linx", pattern(20000, 0x77), FLASH1_START)};
    plan.hardware = accepted_hardware();
    plan = signed_with(plan, test_key("first"));
    bytes file = build_packet(plan);
    const packet_map map(plan);
    if (c.at == HEADER_AT_MH_OFFSET + 1) {
        const size_t entries = (plan.components.size() + 1) * MH_ENTRY_SIZE;
        const size_t sign = plan.components.size() - 1;
        const size_t elsewhere = map.layout.mh_offset + 0xFF00u;
        const bytes directory(file.begin() + long(map.entry(0)), file.begin() + long(map.entry(0) + entries));
        const bytes record(file.begin() + long(map.payload(sign)),
                           file.begin() + long(map.payload(sign) + plan.components[sign].payload.size()));
        EXPECT_LT(file.size(), elsewhere);
        EXPECT_EQ(file[c.at], 0) << "the directory's offset is not below 64 KiB";
        file.resize(elsewhere + map.layout.offs[sign] + record.size(), 0);
        std::copy(directory.begin(), directory.end(), file.begin() + long(elsewhere));
        std::copy(record.begin(), record.end(), file.begin() + long(elsewhere + map.layout.offs[sign]));
    }
    file[c.at] = uint8_t(~file[c.at]);
    return file;
}

TEST_P(header_read_first_otherwise, is_refused_by_the_fields_the_run_took) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    const std::string path = b.work_path("first_read.pTFT");
    ASSERT_TRUE(write_file(path, packet_read_first_otherwise(GetParam())));
    board_run run = run_on(b, path, FULL_RUN, {"QUOR_CHANGING_FILE=" + path, "QUOR_CHANGING_AT=" + std::to_string(GetParam().at)},
                           {preload_library("libquor_changing_media.so")});
    // A build with a hardware list checks the hardware bytes that the run took before the
    // signature, and those name no board of its.
    std::string refused = HEADER_DIFFERS;
    if (GetParam().at == HEADER_AT_HARDWARE + 3 && !build_under_test().hardware.empty()) {
        std::array<uint8_t, 4> taken = accepted_hardware();
        taken[3] = uint8_t(~taken[3]);
        char text[96];
        snprintf(text, sizeof text, "[fwu] ***E: packet is for hardware %02x:%02x:%02x:%02x, not for this board\n",
                 taken[0], taken[1], taken[2], taken[3]);
        refused = text;
    }
    EXPECT_EQ(run.out, refusal(path, refused));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_TRUE(tmp_entries(b).empty());
}

// The magic is checked on the reader's read alone; the check's own read of the header holds
// it to the signed header too, so a medium that answers it otherwise the second time is
// caught there.
TEST(signed_updater, header_magic_changed_on_the_second_read_is_refused) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    const std::string path = b.work_path("second_read.pTFT");
    // The packet of the cases above with its first byte inverted back: the file holds the
    // signed header, and the medium inverts its first byte from the second read on.
    bytes file = packet_read_first_otherwise({"magic", 0});
    file[0] = uint8_t(~file[0]);
    ASSERT_TRUE(write_file(path, file));
    board_run run = run_on(b, path, FULL_RUN, {"QUOR_CHANGING_FILE=" + path, "QUOR_CHANGING_AT=0"},
                           {preload_library("libquor_changing_media.so")});
    EXPECT_EQ(run.out, refusal(path, HEADER_DIFFERS));
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_TRUE(run.flash1 == old_flash1() && run.flash2 == old_flash2()) << "flash was written";
    EXPECT_TRUE(tmp_entries(b).empty());
}

INSTANTIATE_TEST_SUITE_P(signed_updater, header_read_first_otherwise,
                         testing::Values(first_header_read{"version", HEADER_AT_VERSION},
                                         first_header_read{"hardware", HEADER_AT_HARDWARE + 3},
                                         first_header_read{"kvt_fs_offset", HEADER_AT_KVT_FS_OFFSET},
                                         first_header_read{"kvt_fs_len", HEADER_AT_KVT_FS_LEN},
                                         first_header_read{"mh_offset", HEADER_AT_MH_OFFSET + 1},
                                         first_header_read{"mh_len", HEADER_AT_MH_LEN}),
                         [](const testing::TestParamInfo<first_header_read>& info) { return info.param.name; });

}  // namespace
