// The simulated board itself: what a program started on it finds (devices, /tmp, name,
// environment, working folder), what it leaves behind, and that its exit value comes out
// unchanged. A shell stands in for the updater.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "board.h"
#include "case_names.h"

namespace {

using case_names::operator<<;

board_options shell(const std::string& script) {
    board_options options;
    options.updater = "/bin/sh";
    options.args = {"-c", script};
    return options;
}

// Output of a command run on the machine itself (never an updater).
std::string host_output(const std::string& command) {
    std::string text;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return text;
    char chunk[256];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, pipe)) > 0) text.append(chunk, got);
    pclose(pipe);
    return text;
}

const char* const DEVICE_PROBE =
    "for node in mtdblock1 mtdblock2 quor_core; do"
    "  if [ -e /dev/$node ]; then echo \"$node $(stat -c %s /dev/$node)\"; else echo \"$node missing\"; fi;"
    "done; echo x > /dev/null && echo null works";

struct device_case {
    const char* name;
    bool flash1;
    bool flash2;
    bool loop;
    std::string out;
};

class board_devices : public testing::TestWithParam<device_case> {};

TEST_P(board_devices, are_the_images_or_missing) {
    const device_case& c = GetParam();
    if (c.loop && geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    board b;
    b.set_flash1(pattern(FLASH1_SIZE, 1));
    board_options options = shell(DEVICE_PROBE);
    options.flash1 = c.flash1;
    options.flash2 = c.flash2;
    options.loop_devices = c.loop;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exit_code, 0);
    // A given image is kept as it is, a missing one is made erased.
    EXPECT_EQ(run.flash1, pattern(FLASH1_SIZE, 1));
    EXPECT_EQ(run.flash2, c.flash2 ? erased(FLASH2_SIZE) : bytes());
}

const std::string BLOCK_SIZES = "mtdblock1 3145728\nmtdblock2 4194304\n";
INSTANTIATE_TEST_SUITE_P(
    nodes, board_devices,
    testing::Values(device_case{"both_files", true, true, false, BLOCK_SIZES + "quor_core missing\nnull works\n"},
                    device_case{"no_flash1", false, true, false,
                                "mtdblock1 missing\nmtdblock2 4194304\nquor_core missing\nnull works\n"},
                    device_case{"no_flash2", true, false, false,
                                "mtdblock1 3145728\nmtdblock2 missing\nquor_core missing\nnull works\n"},
                    device_case{"neither", false, false, false,
                                "mtdblock1 missing\nmtdblock2 missing\nquor_core missing\nnull works\n"},
                    // stat gives a block device's size as 0: the node is the loop device.
                    device_case{"loop_devices", true, true, true,
                                "mtdblock1 0\nmtdblock2 0\nquor_core missing\nnull works\n"}),
    [](const testing::TestParamInfo<device_case>& info) { return std::string(info.param.name); });

// Writing the last bytes of the second area and one byte past its end: a file grows, a
// loop device takes what fits and refuses the rest, like flash.
TEST(board_flash, writes_reach_the_images) {
    for (bool loop : {false, true}) {
        SCOPED_TRACE(loop ? "loop devices" : "image files");
        if (loop && geteuid() != 0) continue;
        board b;
        board_options options = shell(
            "printf abcd | dd of=/dev/mtdblock2 bs=1 seek=4194301 conv=notrunc 2>/dev/null; echo \"dd $?\";"
            "printf 1 | dd of=/dev/mtdblock1 bs=1 seek=5 conv=notrunc 2>/dev/null");
        options.loop_devices = loop;
        board_run run = b.run(options);
        EXPECT_EQ(run.out, loop ? "dd 1\n" : "dd 0\n");
        EXPECT_EQ(run.exit_code, 0);
        // The grown file is told of, since the next run would refuse it.
        const std::string grown = "quor_board: warning: image " + b.root() + "/flash2.img now has 4194305 bytes: "
                                  "the run wrote past the end of /dev/mtdblock2 (--loop refuses such writes)\n";
        EXPECT_EQ(run.err, loop ? "" : grown);

        bytes flash2 = erased(FLASH2_SIZE);
        flash2[FLASH2_SIZE - 3] = 'a';
        flash2[FLASH2_SIZE - 2] = 'b';
        flash2[FLASH2_SIZE - 1] = 'c';
        if (!loop) flash2.push_back('d');
        EXPECT_EQ(run.flash2, flash2);
        bytes flash1 = erased(FLASH1_SIZE);
        flash1[5] = '1';
        EXPECT_EQ(run.flash1, flash1);
        if (loop) {
            EXPECT_EQ(host_output("losetup -j " + b.root() + "/flash1.img -j " + b.root() + "/flash2.img"), "")
                << "loop devices left attached";
        }
    }
}

// The loop devices are detached also when the board cannot be set up after attaching one.
TEST(board_flash, loop_devices_are_detached_when_setup_fails) {
    if (geteuid() != 0) GTEST_SKIP() << "loop devices need root";
    board b;
    b.set_flash2(erased(FLASH2_SIZE - 512));
    const std::string command = std::string(QUOR_BOARD_COMMAND) + " --loop --flash1 " + b.root() + "/flash1.img" +
                                " --flash2 " + b.root() + "/flash2.img --tmp " + b.root() + "/tmp -- /bin/true 2>&1";
    std::string out = host_output(command + "; echo \"exit $?\"");
    EXPECT_NE(out.find("quor_board: error: image " + b.root() + "/flash2.img has 4193792 bytes; /dev/mtdblock2 "
                       "needs exactly 4194304"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("exit 125"), std::string::npos) << out;
    EXPECT_EQ(host_output("losetup -j " + b.root() + "/flash1.img"), "");
}

// An image of another size than its device is refused before anything runs, and stays as
// it was: a short one is not grown, a long one not cut.
TEST(board_flash, refuses_an_image_of_another_size) {
    struct size_case {
        const char* name;
        size_t flash1;
        size_t flash2;
        std::string message;
    };
    const std::string flash1_wanted = "; /dev/mtdblock1 needs exactly 3145728";
    const std::string flash2_wanted = "; /dev/mtdblock2 needs exactly 4194304";
    const size_case cases[] = {
        {"flash1_short", FLASH1_SIZE - 1, FLASH2_SIZE, "flash1.img has 3145727 bytes" + flash1_wanted},
        {"flash1_of_flash2", FLASH2_SIZE, FLASH2_SIZE, "flash1.img has 4194304 bytes" + flash1_wanted},
        {"flash2_long", FLASH1_SIZE, FLASH2_SIZE + 65536, "flash2.img has 4259840 bytes" + flash2_wanted},
        {"flash2_empty", FLASH1_SIZE, 0, "flash2.img has 0 bytes" + flash2_wanted},
    };
    for (const size_case& c : cases) {
        SCOPED_TRACE(c.name);
        board b(c.name);
        const bytes flash1 = pattern(c.flash1, 1);
        const bytes flash2 = pattern(c.flash2, 2);
        b.set_flash1(flash1);
        b.set_flash2(flash2);
        const std::string command = std::string(QUOR_BOARD_COMMAND) + " --workdir " + b.root() + " --tmp tmp -- " +
                                    "/bin/sh -c 'echo ran > ran' 2>&1";
        EXPECT_EQ(host_output(command + "; echo \"exit $?\""),
                  "quor_board: error: image " + b.root() + "/" + c.message + " (a missing image is made erased)\n"
                  "exit 125\n");
        EXPECT_NE(access((b.root() + "/ran").c_str(), F_OK), 0) << "the program ran";
        bytes after;
        EXPECT_TRUE(read_file(b.root() + "/flash1.img", &after) && after == flash1) << "flash1.img changed";
        EXPECT_TRUE(read_file(b.root() + "/flash2.img", &after) && after == flash2) << "flash2.img changed";
    }
}

TEST(board_tmp, is_the_board_folder_and_private) {
    const std::string name = "quor_board_probe_" + std::to_string(getpid());
    board b;
    board_run run = b.run(shell("echo here > /tmp/" + name + " && cp /bin/true /tmp/true && /tmp/true && ls /tmp"));
    EXPECT_EQ(run.out, name + "\ntrue\n");
    EXPECT_EQ(run.exit_code, 0);
    bytes left;
    EXPECT_TRUE(read_file(b.tmp_path(name), &left));
    EXPECT_EQ(std::string(left.begin(), left.end()), "here\n");
    struct stat real;
    EXPECT_NE(stat(("/tmp/" + name).c_str(), &real), 0) << "the machine's /tmp was written";
}

TEST(board_tmp, can_be_read_only) {
    board b;
    board_options options = shell("touch /tmp/x 2>/dev/null || echo refused");
    options.tmp_readonly = true;
    board_run run = b.run(options);
    EXPECT_EQ(run.out, "refused\n");
    EXPECT_EQ(run.exit_code, 0);
}

// What the program gets: its name, environment, preloads and working folder.
TEST(board_start, name_environment_and_folder) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    board_options options = shell(
        "tr '\\0' ' ' < /proc/$$/cmdline | cut -d' ' -f1; echo \"[$FIRST] [$SECOND]\"; pwd;"
        "echo \"$LD_PRELOAD\" | tr ':' '\\n' | sed 's|.*/||'");
    options.argv0 = "/tmp/fwupd";
    options.env = {"FIRST=a b", "SECOND="};
    options.preload = {QUOR_CORE_STANDIN};
    options.core_device = true;
    board_run run = b.run(options);
    const std::string library = std::string(QUOR_CORE_STANDIN).substr(std::string(QUOR_CORE_STANDIN).rfind('/') + 1);
    EXPECT_EQ(run.out, "/tmp/fwupd\n[a b] []\n" + b.root() + "/work\n" + library + "\n" + library + "\n");
    EXPECT_EQ(run.exit_code, 0);
}

// The exit value reaches the caller unchanged; a signal shows as 128 + its number.
TEST(board_start, exit_value_passes_through) {
    struct exit_case {
        std::string script;
        int exit_code;
    };
    const exit_case cases[] = {{"exit 0", 0},   {"exit 1", 1},           {"exit 77", 77},
                               {"exit 255", 255}, {"kill -TERM $$", 143}, {"kill -KILL $$", 137}};
    board b;
    for (const exit_case& c : cases) {
        SCOPED_TRACE(c.script);
        EXPECT_EQ(b.run(shell(c.script)).exit_code, c.exit_code);
    }
}

TEST(board_command, help_and_refusals) {
    const std::string board_command = QUOR_BOARD_COMMAND;
    std::string help = host_output(board_command + " --help; echo \"exit $?\"");
    EXPECT_EQ(help.rfind("usage: quor_board [options] [--] UPDATER [ARGS...]\n", 0), 0u) << help;
    EXPECT_NE(help.find("\nexit 0\n"), std::string::npos);

    struct refusal {
        std::string arguments;
        std::string message;
    };
    const refusal refusals[] = {
        {"", "quor_board: error: no updater given (see --help)\n"},
        {"--bogus /bin/true", "quor_board: error: unknown option '--bogus' (see --help)\n"},
        {"--env NOEQUALS /bin/true", "quor_board: error: --env takes NAME=VALUE, not 'NOEQUALS'\n"},
        {"--flash1", "quor_board: error: option --flash1 needs a value (see --help)\n"},
        {"-- /nonexistent/updater", "quor_board: error: updater /nonexistent/updater is not an executable file\n"},
        {"--flash1 /nonexistent/f1.img /bin/true",
         "quor_board: error: the folder of the image /nonexistent/f1.img does not exist\n"},
        {"--flash2=/nonexistent/f2.img /bin/true",
         "quor_board: error: the folder of the image /nonexistent/f2.img does not exist\n"},
        {"--tmp /nonexistent/tmp /bin/true", "quor_board: error: the folder /nonexistent/tmp for /tmp does not exist\n"},
        {"--core-log=/nonexistent/core.log /bin/true",
         "quor_board: error: the folder of the core log /nonexistent/core.log does not exist\n"},
        {"--loop=1 /bin/true", "quor_board: error: option --loop takes no value (see --help)\n"},
        // A file that cannot be made in an existing folder: the board's own line, no shell's.
        {"--flash1 /proc/f1.img /bin/true", "quor_board: error: cannot create the image /proc/f1.img\n"},
        {"--decode /nonexistent/core.log", "quor_board: error: core log /nonexistent/core.log cannot be read\n"},
        // The inside half's options are no options of the command: they would mount over the
        // machine's own /dev.
        {"--inside /bin/true", "quor_board: error: unknown option '--inside' (see --help)\n"},
        {"--layer /nonexistent /bin/true", "quor_board: error: unknown option '--layer' (see --help)\n"},
        {"--flash1-source=/dev/null /bin/true",
         "quor_board: error: unknown option '--flash1-source=/dev/null' (see --help)\n"},
        {"--flash2-source /dev/null /bin/true", "quor_board: error: unknown option '--flash2-source' (see --help)\n"},
    };
    for (const refusal& r : refusals) {
        SCOPED_TRACE(r.arguments);
        EXPECT_EQ(host_output(board_command + " " + r.arguments + " 2>&1 >/dev/null; echo \"exit $?\""),
                  r.message + "exit 125\n");
    }
    EXPECT_NE(access("/nonexistent", F_OK), 0) << "a refused folder was created";
}

// The inside half started by hand mounts nothing and says what to run instead, both where it
// shares the namespace of pid 1 and where it shares that of the process that started it.
// Each case runs in a namespace of its own, so that a fault of the refusal cannot reach the
// machine's /dev: there the inside half is pid 1 of a pid namespace of its own, or the child
// of a shell in the same mount namespace.
TEST(board_command, inside_half_refuses_the_namespace_it_was_started_in) {
    board b;
    const std::string layer = b.root() + "/layer";
    ASSERT_EQ(host_output("mkdir " + layer + " && echo ok"), "ok\n");
    const std::string namespace_of_its_own = geteuid() == 0 ? "unshare -m " : "unshare -r -m ";
    const std::string inside = std::string("bash ") + QUOR_BOARD_INSIDE + " --layer " + layer + " --tmp " + b.root() +
                               "/tmp --workdir " + b.root() + "/work --flash1 " + b.root() +
                               "/flash1.img --argv0 probe --updater-name probe -- /bin/sh -c 'echo ran'";
    struct start_case {
        const char* name;
        std::string command;
    };
    const start_case cases[] = {
        {"as_pid_1", namespace_of_its_own + "-p --fork --mount-proc " + inside},
        // The shell has more to do afterwards, so it cannot hand its process over to the inside half.
        {"from_a_shell", namespace_of_its_own + "sh -c \"" + inside + "; exit \\$?\""},
        {"without_arguments", namespace_of_its_own + "-p --fork --mount-proc bash " + QUOR_BOARD_INSIDE},
    };
    for (const start_case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(host_output(c.command + " 2>&1; echo \"exit $?\""),
                  "quor_board: error: the board's inside half runs only in the mount namespace that quor_board "
                  "makes for it; run quor_board\nexit 125\n");
    }
}

// A board set up with every value option in its --option=VALUE form.
TEST(board_command, takes_values_after_an_equals_sign) {
    board b;
    const std::string command = std::string(QUOR_BOARD_COMMAND) + " --flash1=" + b.root() + "/flash1.img --flash2=" +
                                b.root() + "/flash2.img --tmp=" + b.root() + "/tmp --workdir=" + b.root() +
                                "/work --argv0=probe --env=SEEN=yes -- /bin/sh -c 'echo \"$0 $SEEN $(pwd)\"; ls /tmp'";
    EXPECT_EQ(host_output(command + " 2>&1; echo \"exit $?\""), "probe yes " + b.root() + "/work\nexit 0\n");
}

// The updater's path is taken from where the board was started, not from --workdir.
TEST(board_command, finds_the_updater_from_where_it_was_started) {
    board b;
    ASSERT_EQ(host_output("mkdir -p " + b.root() + "/bin && cp /bin/true " + b.root() + "/bin/updater && echo ok"),
              "ok\n");
    const std::string command = "cd " + b.root() + " && " + QUOR_BOARD_COMMAND + " --workdir work --tmp ../tmp" +
                                " --flash1 ../flash1.img --flash2 ../flash2.img -- bin/updater 2>&1";
    EXPECT_EQ(host_output(command + "; echo \"exit $?\""), "exit 0\n");
}

TEST(board_command, tells_its_version) {
    for (const char* command : {QUOR_BOARD_COMMAND, QUOR_BOARD_SOURCE}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(host_output(std::string(command) + " --version; echo \"exit $?\""),
                  std::string("quor_board ") + QUOR_VERSION_TEXT + "\nexit 0\n");
    }
    bytes script;
    ASSERT_TRUE(read_file(QUOR_BOARD_COMMAND, &script));
    const std::string carried = std::string("version=") + QUOR_VERSION_TEXT + "\n";
    EXPECT_NE(std::string(script.begin(), script.end()).find(carried), std::string::npos);
}

// The records that the stand-in received, read back as text: what the updater prints on
// standard output when it has no core device, less the message that says so.
TEST(board_core_log, reads_back_as_text) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    b.write_packet("p.pTFT", [] {
        packet_plan plan;
        plan.components = {make_component("uart", {}), make_component("vers", bytes{'3', '.', '0', '1'})};
        return plan;
    }());
    board_options plain;
    plain.updater = updater_path();
    plain.argv0 = "quor_fwupd";
    plain.args = {"-list", "-version=3.00", "p.pTFT"};
    const std::string without_core = b.run(plain).out;
    const std::string first_line = "[fwu] ***E: opening device /dev/quor_core, 2\n";
    ASSERT_EQ(without_core.rfind(first_line, 0), 0u) << without_core;
    const std::string expected = without_core.substr(first_line.size());
    // Through the fixture first, then through the board's own --core-text.
    board_options with_core = plain;
    with_core.core_device = true;
    board_run recorded = b.run(with_core);
    std::string texts;
    for (const std::string& record : recorded.records) texts += record;
    ASSERT_EQ(texts, expected);

    const std::string log = b.root() + "/text.log";
    const std::string command = std::string(QUOR_BOARD_COMMAND) + " --flash1 " + b.root() + "/flash1.img --flash2 " +
                                b.root() + "/flash2.img --tmp " + b.root() + "/tmp --workdir " + b.root() +
                                "/work --core-lib " + QUOR_CORE_STANDIN + " --argv0 quor_fwupd ";
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "fresh log" : "log of an earlier run");
        EXPECT_EQ(host_output(command + "--core-log " + log + " --core-text -- " + updater_path() +
                              " -list -version=3.00 p.pTFT"),
                  expected);
    }
    EXPECT_EQ(host_output(std::string(QUOR_BOARD_COMMAND) + " --decode " + log), expected + expected);
    EXPECT_EQ(host_output(command + "--core-text -- " + updater_path() + " -list -version=3.00 p.pTFT"), expected)
        << "a log of the board's own";
}

// Every kind of record reads back as the board has always shown it: the text up to its NUL
// (all 256 bytes where there is none), whatever the first word, byte for byte. A part record
// at the end is left out with a warning.
TEST(board_core_log, decodes_every_kind_of_record) {
    struct record_case {
        const char* name;
        uint32_t word;
        std::string text;   // the text field, zero-filled to 256 bytes
        std::string shown;
    };
    const std::string unterminated(256, 'x');
    const record_case cases[] = {
        {"plain", 0, "first\n", "first\n"},
        {"nonzero_word", 7, "nonzero word\n", "nonzero word\n"},
        {"all_ones_word", 0xFFFFFFFFu, "\n", "\n"},
        {"no_terminator", 0, unterminated, unterminated},
        {"empty", 0, "", ""},
        {"text_after_the_nul", 0, std::string("before\0after\n", 13), "before"},
        {"control_and_high_bytes", 0, "\b\b\b\b 50%\r\t\x01\xff\xc3\xa9 end",
         "\b\b\b\b 50%\r\t\x01\xff\xc3\xa9 end"},
        {"spaces_and_line_ends", 0, "  both ends  \n\n", "  both ends  \n\n"},
        {"option_like", 0, "-n\n", "-n\n"},
        {"format_like", 0, "%s %d \\n\n", "%s %d \\n\n"},
    };
    bytes log;
    std::string shown;
    for (const record_case& c : cases) {
        for (int shift = 0; shift < 32; shift += 8) log.push_back(static_cast<uint8_t>(c.word >> shift));
        bytes text(256, 0);
        std::copy(c.text.begin(), c.text.end(), text.begin());
        log.insert(log.end(), text.begin(), text.end());
        shown += c.shown;
    }
    board b;
    struct log_case {
        const char* name;
        size_t part_record;
        std::string warning;
    };
    const log_case logs[] = {{"whole_records", 0, ""},
                             {"part_record_at_the_end", 17, " ends with a part record of 17 bytes"}};
    for (const log_case& l : logs) {
        SCOPED_TRACE(l.name);
        const std::string path = b.root() + "/" + l.name + ".log";
        bytes written = log;
        written.insert(written.end(), log.begin(), log.begin() + l.part_record);
        ASSERT_TRUE(write_file(path, written));
        const std::string err = b.root() + "/decode.err";
        EXPECT_EQ(host_output(std::string(QUOR_BOARD_COMMAND) + " --decode " + path + " 2>" + err), shown);
        bytes warned;
        EXPECT_TRUE(read_file(err, &warned));
        EXPECT_EQ(std::string(warned.begin(), warned.end()),
                  l.warning.empty() ? "" : "quor_board: warning: " + path + l.warning + "\n");
    }
    const std::string empty = b.root() + "/empty.log";
    ASSERT_TRUE(write_file(empty, bytes()));
    EXPECT_EQ(host_output(std::string(QUOR_BOARD_COMMAND) + " --decode " + empty + " 2>&1; echo \"exit $?\""),
              "exit 0\n");
}

// Without --core-lib the board takes the stand-in installed with it: in a build tree, the
// one beside its copy (the package check runs the installed one).
TEST(board_command, finds_the_stand_in_installed_with_it) {
    board b;
    char* standin = realpath(QUOR_CORE_STANDIN, nullptr);
    ASSERT_NE(standin, nullptr) << QUOR_CORE_STANDIN;
    const std::string expected = std::string(standin) + "\n";
    free(standin);
    const std::string command = "env -u QUOR_CORE_STANDIN " + std::string(QUOR_BOARD_COMMAND) + " --workdir " +
                                b.root() + " --core-log " + b.root() + "/core.log -- /bin/sh -c 'echo \"$LD_PRELOAD\"'";
    EXPECT_EQ(host_output(command + " 2>&1"), expected);
}

}  // namespace
