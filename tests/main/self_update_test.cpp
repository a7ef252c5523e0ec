// The self-update on the simulated board: a packet that carries its own updater as "fwup"
// hands the whole run over to it, and a staging that fails leaves the run to the running
// program and /tmp as it found it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "board.h"
#include "expected.h"
#include "packet_builder.h"
#include "status.h"

namespace {

const std::string STAGED_NAME = "/tmp/fwupd";
const std::string HANDLE_FWUP = "[fwu] handle fwup record\n";
const std::string HAND_OVER = "[fwu] recursive calling '/tmp/fwupd'...\n";
const std::string LISTING_START = "KVT Packet information:\n";

constexpr uint32_t FLASH1_START = 0xF0100000;
constexpr uint32_t LINX_OFFSET = 0x20000;  // away from the start of the area
constexpr size_t LINX_SIZE = 96 * 1024;    // the first block and a part of a second
constexpr mode_t STAGED_MODE = 0111;

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

// A payload that the system refuses to execute: text without an interpreter line.
const bytes NOT_A_PROGRAM = text_bytes("this text is not a program\n");

bytes updater_bytes() {
    bytes data;
    EXPECT_TRUE(read_file(updater_path(), &data)) << updater_path();
    return data;
}

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The name the board starts the updater under when the test gives none.
std::string name_or_default(const std::string& argv0) { return argv0.empty() ? updater_path() : argv0; }

// Every directory begins with its "uart" entry.
packet_plan packet_of(const std::vector<component_plan>& components) {
    packet_plan packet;
    packet.components.push_back(make_component("uart", text_bytes("uart settings")));
    packet.components.insert(packet.components.end(), components.begin(), components.end());
    return packet;
}

struct image_packet {
    packet_plan layout;
    bytes image;
};

// A "linx" image for flash area 1, after a "fwup" entry with the payload when there is one.
image_packet image_packet_with(const bytes* fwup_payload) {
    image_packet packet;
    packet.image = pattern(LINX_SIZE, 0x5e1f);
    std::vector<component_plan> components;
    if (fwup_payload != nullptr) components.push_back(make_component("fwup", *fwup_payload));
    components.push_back(make_component("linx", packet.image, FLASH1_START + LINX_OFFSET));
    packet.layout = packet_of(components);
    return packet;
}

bytes flash1_holding(const bytes& image) {
    bytes flash = erased(FLASH1_SIZE);
    std::copy(image.begin(), image.end(), flash.begin() + LINX_OFFSET);
    return flash;
}

// The names in the board's /tmp, sorted.
std::vector<std::string> tmp_entries(const board& b) {
    std::vector<std::string> names;
    DIR* dir = opendir(b.tmp_path("").c_str());
    if (dir == nullptr) {
        ADD_FAILURE() << "cannot list " << b.tmp_path("");
        return names;
    }
    while (const dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

// The staged file must be a plain file with exactly the execute bits, holding the payload.
void expect_staged(const board& b, const bytes& payload) {
    struct stat st;
    ASSERT_EQ(lstat(b.tmp_path("fwupd").c_str(), &st), 0) << "nothing staged at /tmp/fwupd";
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "/tmp/fwupd is not a regular file";
    EXPECT_EQ(st.st_mode & 07777, STAGED_MODE);
    // Execute bits alone do not let its owner read it back without root: the test lends
    // itself the read bit for the comparison and puts the mode back.
    const std::string staged = b.tmp_path("fwupd");
    ASSERT_EQ(chmod(staged.c_str(), (st.st_mode & 07777) | S_IRUSR), 0) << "cannot make " << staged << " readable";
    bytes content;
    const bool read = read_file(staged, &content);
    ASSERT_EQ(chmod(staged.c_str(), st.st_mode & 07777), 0);
    ASSERT_TRUE(read) << "cannot read " << staged;
    EXPECT_TRUE(content == payload) << "/tmp/fwupd does not hold the payload";
}

// A run of both processes, the running program's and the staged copy's, that the
// sanitizers of an instrumented build found nothing in.
board_run run_clean(board& b, const board_options& options) {
    board_run run = b.run(options);
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    return run;
}

// Caps, while it lives, the size of every file that the test and the board's processes
// write; a write past the cap fails with EFBIG, since they inherit SIGXFSZ ignored.
class file_size_cap {
public:
    explicit file_size_cap(rlim_t size) {
        getrlimit(RLIMIT_FSIZE, &saved_limit_);
        rlimit capped = saved_limit_;
        capped.rlim_cur = size;
        setrlimit(RLIMIT_FSIZE, &capped);
        saved_handler_ = signal(SIGXFSZ, SIG_IGN);
    }
    ~file_size_cap() {
        setrlimit(RLIMIT_FSIZE, &saved_limit_);
        signal(SIGXFSZ, saved_handler_);
    }

private:
    rlimit saved_limit_{};
    sighandler_t saved_handler_ = SIG_DFL;
};

// Above every flash offset the tests write, below a payload of twice its size.
constexpr size_t FILE_SIZE_CAP = 256 * 1024;

TEST(self_update, staged_copy_lists_and_programs_with_the_same_arguments) {
    board b;
    bytes updater = updater_bytes();
    image_packet packet = image_packet_with(&updater);
    const std::string path = b.write_packet("update.pTFT", packet.layout);
    // A name that cannot be opened before the real one: a staged copy that got them in
    // another order would take the first for a second packet.
    const std::string missing = b.work_path("missing.pTFT");
    const std::vector<std::string> args = {missing, "-list", path, "-exec_all"};
    const std::string opening = no_core_device_line() + using_packet_line(missing) +
                                "[fwu] ***E: cannot open packet file '" + missing +
                                "', errno=" + std::to_string(ENOENT) + "\n" + using_packet_line(path);

    board_options handed_over;
    handed_over.args = args;
    board_run run = run_clean(b, handed_over);

    // The staged copy must print what the program prints when it is started as /tmp/fwupd.
    b.set_flash1(erased(FLASH1_SIZE));
    board_options direct;
    direct.args = args;
    direct.argv0 = STAGED_NAME;
    board_run reference = run_clean(b, direct);
    ASSERT_TRUE(starts_with(reference.out, opening + LISTING_START)) << reference.out;
    ASSERT_NE(reference.out.find("[fwu] handling record 'linx'"), std::string::npos) << reference.out;
    ASSERT_TRUE(ends_with(reference.out, closing_line(STAGED_NAME, 0))) << reference.out;
    ASSERT_TRUE(reference.flash1 == flash1_holding(packet.image)) << "the image is not in flash";

    EXPECT_EQ(run.out, opening + HANDLE_FWUP + HAND_OVER + reference.out);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(run.flash1 == flash1_holding(packet.image)) << "the image is not in flash";
    EXPECT_TRUE(run.flash2 == erased(FLASH2_SIZE)) << "flash area 2 was written";
    expect_staged(b, updater);
}

TEST(self_update, not_staged_when_started_as_the_staged_copy_or_without_fwup) {
    bytes updater = updater_bytes();
    struct scenario {
        const char* name;
        bool with_fwup;
        std::string argv0;
    };
    const scenario scenarios[] = {
        {"started_as_staged_copy", true, STAGED_NAME},
        {"packet_without_fwup", false, ""},
    };
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        board b(s.name);
        image_packet packet = image_packet_with(s.with_fwup ? &updater : nullptr);
        const std::string path = b.write_packet("update.pTFT", packet.layout);
        board_options options;
        options.args = {"-list", "-exec_all", path};
        options.argv0 = s.argv0;
        board_run run = run_clean(b, options);

        EXPECT_TRUE(starts_with(run.out, no_core_device_line() + using_packet_line(path) + LISTING_START)) << run.out;
        EXPECT_EQ(run.out.find("fwup record"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("recursive calling"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("[fwu] handling record 'linx'"), std::string::npos) << run.out;
        EXPECT_TRUE(ends_with(run.out, closing_line(name_or_default(s.argv0), 0))) << run.out;
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_TRUE(run.flash1 == flash1_holding(packet.image)) << "the image is not in flash";
        EXPECT_TRUE(tmp_entries(b).empty()) << "something was staged";
    }
}

TEST(self_update, failed_staging_leaves_the_run_to_the_running_program_and_tmp_as_it_was) {
    const bytes earlier_copy = text_bytes("the updater staged by an earlier run\n");
    enum class payload_kind { updater, corrupted, empty, oversized };
    enum class board_limit { none, tmp_read_only, file_size };
    enum class in_the_way { file, directory };
    struct scenario {
        const char* name;
        payload_kind payload;
        board_limit limit;
        in_the_way at_staging_path;
        std::string report;  // what follows "[fwu] handle fwup record\n"
        int status;          // the run status that reaches the final stage
    };
    const scenario scenarios[] = {
        {"digest_mismatch", payload_kind::corrupted, board_limit::none, in_the_way::file,
         "[fwu] ***E: md5sum mismatch\n", ST_BAD_PACKET},
        // A read of nothing sets no errno, so the text is fixed only up to it.
        {"empty_payload", payload_kind::empty, board_limit::none, in_the_way::file,
         "[fwu] ***E: cannot read record, errno=", ST_BAD_PACKET},
        // The file messages end without a newline: the next message follows on their line.
        {"tmp_read_only", payload_kind::updater, board_limit::tmp_read_only, in_the_way::file,
         "***E: opening /tmp/fwupd" + LISTING_START, ST_FILE_WRITE},
        {"payload_cut_short", payload_kind::oversized, board_limit::file_size, in_the_way::file,
         "***E: writing /tmp/fwupd" + LISTING_START, ST_FILE_WRITE},
        // A plain open would have failed on the folder: the copy cannot take its name.
        {"directory_at_staging_path", payload_kind::updater, board_limit::none, in_the_way::directory,
         "***E: opening /tmp/fwupd" + LISTING_START, ST_FILE_WRITE},
    };
    for (const scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        board b(s.name);
        bytes payload;
        if (s.payload == payload_kind::updater || s.payload == payload_kind::corrupted) payload = updater_bytes();
        if (s.payload == payload_kind::oversized) payload = pattern(2 * FILE_SIZE_CAP, 0xf11e);
        image_packet packet = image_packet_with(&payload);
        packet.layout.components[1].corrupt_md5sum = s.payload == payload_kind::corrupted;
        const std::string path = b.write_packet("update.pTFT", packet.layout);
        // Made before the run, so that the board need not write them under a size cap.
        b.set_flash1(erased(FLASH1_SIZE));
        b.set_flash2(erased(FLASH2_SIZE));

        const std::string staging = b.tmp_path("fwupd");
        const std::string kept_file = s.at_staging_path == in_the_way::file ? staging : staging + "/kept";
        if (s.at_staging_path == in_the_way::directory) {
            ASSERT_EQ(mkdir(staging.c_str(), 0755), 0);
        }
        ASSERT_TRUE(write_file(kept_file, earlier_copy));

        board_options options;
        options.args = {"-list", "-exec_all", path};
        options.tmp_readonly = s.limit == board_limit::tmp_read_only;
        board_run run;
        if (s.limit == board_limit::file_size) {
            file_size_cap cap(FILE_SIZE_CAP);
            run = run_clean(b, options);
        } else {
            run = run_clean(b, options);
        }

        const std::string reported = no_core_device_line() + using_packet_line(path) + HANDLE_FWUP + s.report;
        EXPECT_TRUE(starts_with(run.out, reported)) << run.out;
        EXPECT_NE(run.out.find(LISTING_START, reported.size() - LISTING_START.size()), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("[fwu] handling record 'linx'"), std::string::npos) << run.out;
        EXPECT_EQ(run.out.find("recursive calling"), std::string::npos) << run.out;
        const std::string name = updater_path();
        if (s.status == ST_BAD_PACKET) {
            EXPECT_TRUE(ends_with(run.out, closing_line(name, 1))) << run.out;
            EXPECT_EQ(run.exit_code, 1);
        } else {
            // The exit value is the status plus 256, of which the shell sees the low byte.
            EXPECT_TRUE(ends_with(run.out, unexpected_end(name, s.status))) << run.out;
            EXPECT_EQ(run.exit_code, s.status);
        }
        EXPECT_TRUE(run.flash1 == flash1_holding(packet.image)) << "the running program did not program the image";

        EXPECT_EQ(tmp_entries(b), std::vector<std::string>{"fwupd"}) << "a temporary file was left behind";
        struct stat st;
        ASSERT_EQ(lstat(staging.c_str(), &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), s.at_staging_path == in_the_way::directory);
        bytes kept;
        ASSERT_TRUE(read_file(kept_file, &kept));
        EXPECT_TRUE(kept == earlier_copy) << "/tmp/fwupd was changed";
    }
}

TEST(self_update, passes_on_the_first_thirty_arguments_in_order) {
    // A staged shell script shows the vector it was started with, one argument a line.
    const bytes script = text_bytes("#!/bin/sh\nfor arg in \"$0\" \"$@\"; do echo \"<$arg>\"; done\n");
    for (int given : {30, 31, 40}) {
        SCOPED_TRACE(std::to_string(given) + " arguments");
        board b(std::to_string(given));
        const std::string path = b.write_packet("update.pTFT", packet_of({make_component("fwup", script)}));
        // Options that the running program accepts and has no use for, each naming its place.
        board_options options;
        options.args.push_back(path);
        for (int i = 2; i <= given; ++i) options.args.push_back("-kvt=" + std::to_string(i));
        board_run run = run_clean(b, options);

        std::string expected = no_core_device_line() + using_packet_line(path) + HANDLE_FWUP + HAND_OVER;
        expected += "<" + STAGED_NAME + ">\n";
        for (int i = 0; i < std::min(given, 30); ++i) expected += "<" + options.args[i] + ">\n";
        EXPECT_EQ(run.out, expected);
        EXPECT_EQ(run.exit_code, 0);
    }
}

TEST(self_update, payload_that_cannot_be_executed_ends_with_minus_one) {
    // Only the exact name "/tmp/fwupd" skips the step; other names of the same file do not.
    struct started_as {
        const char* board_name;
        std::string argv0;
    };
    const started_as names[] = {{"default_name", ""}, {"doubled_slash", "/tmp//fwupd"}, {"relative_name", "fwupd"}};
    for (const started_as& n : names) {
        const std::string& argv0 = n.argv0;
        const std::string name = name_or_default(argv0);
        SCOPED_TRACE(name);
        board b(n.board_name);
        const std::string path = b.write_packet("update.pTFT", packet_of({make_component("fwup", NOT_A_PROGRAM)}));
        board_options options;
        options.args = {"-list", path};
        options.argv0 = argv0;
        board_run run = run_clean(b, options);

        EXPECT_EQ(run.out, no_core_device_line() + using_packet_line(path) + HANDLE_FWUP + HAND_OVER +
                               closing_line(name, -1));
        EXPECT_EQ(run.exit_code, 255);
        expect_staged(b, NOT_A_PROGRAM);
    }
}

// Kept apart from the cases above: the driver stand-in cannot reach an emulated target updater.
TEST(self_update, failed_hand_over_reports_on_standard_output_with_the_core_device_closed) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    const std::string path = b.write_packet("update.pTFT", packet_of({make_component("fwup", NOT_A_PROGRAM)}));
    board_options options;
    options.args = {"-list", path};
    options.core_device = true;
    board_run run = run_clean(b, options);

    const std::vector<std::string> records = {using_packet_line(path), HANDLE_FWUP, HAND_OVER};
    EXPECT_EQ(run.records, records);
    EXPECT_TRUE(run.bad_records.empty());
    EXPECT_EQ(run.out, closing_line(updater_path(), -1));
    EXPECT_EQ(run.exit_code, 255);
    expect_staged(b, NOT_A_PROGRAM);
}

TEST(self_update, staged_file_has_only_the_execute_bits_whatever_the_umask) {
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077)}) {
        char octal[8];
        snprintf(octal, sizeof octal, "%03o", unsigned(mask));
        SCOPED_TRACE(std::string("umask ") + octal);
        board b(std::string("umask_") + octal);
        board_options options;
        options.args = {b.write_packet("update.pTFT", packet_of({make_component("fwup", NOT_A_PROGRAM)}))};
        board_run run;
        {
            umask_guard guard(mask);
            run = run_clean(b, options);
        }
        EXPECT_EQ(run.exit_code, 255);
        expect_staged(b, NOT_A_PROGRAM);
    }
}

TEST(self_update, link_at_the_staging_path_is_replaced_never_followed) {
    const bytes target_content = text_bytes("the file the link points at\n");
    for (bool target_exists : {true, false}) {
        SCOPED_TRACE(target_exists ? "link to a file" : "dangling link");
        board b(target_exists ? "link_to_a_file" : "dangling_link");
        // The target lies outside /tmp, in the working folder, which the board sees at the same path.
        const std::string target = b.work_path("target");
        struct stat before = {};
        if (target_exists) {
            ASSERT_TRUE(write_file(target, target_content));
            ASSERT_EQ(lstat(target.c_str(), &before), 0);
        }
        ASSERT_EQ(symlink(target.c_str(), b.tmp_path("fwupd").c_str()), 0);
        board_options options;
        options.args = {b.write_packet("update.pTFT", packet_of({make_component("fwup", NOT_A_PROGRAM)}))};
        board_run run = run_clean(b, options);

        EXPECT_EQ(run.exit_code, 255);
        expect_staged(b, NOT_A_PROGRAM);
        EXPECT_EQ(tmp_entries(b), std::vector<std::string>{"fwupd"});
        struct stat st;
        if (target_exists) {
            ASSERT_EQ(lstat(target.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, before.st_mode) << "the link's target changed its mode";
            bytes kept;
            ASSERT_TRUE(read_file(target, &kept));
            EXPECT_TRUE(kept == target_content) << "the link's target was written";
        } else {
            EXPECT_NE(lstat(target.c_str(), &st), 0) << "a file was created through the link";
        }
    }
}

}  // namespace
