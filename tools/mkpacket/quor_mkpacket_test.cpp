// Runs the built quor_mkpacket and checks the files it writes against the builder library.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <sstream>

#include "builder_test_support.h"
#include "lz77_compress.h"
#include "quor_version.h"
#include "signing.h"
#include "status.h"

// The C library's pointer to the environment, which POSIX leaves to the program to declare. It is
// handed on when the tool is started, so the tool sees the environment of the tests.
extern char** environ;

namespace {

// What one run of the tool left behind, complete, because it is filled in after the process has
// ended.
struct tool_run {
    // -1 stays when the tool could not be started; a run that ended gives 0 or more.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Gives an empty string for a file that cannot be read as well as for an empty one. A test that
// compares two such texts must also check that they hold something.
std::string read_text(const std::string& path) {
    bytes data;
    if (!read_file(path, &data)) return "";
    return std::string(data.begin(), data.end());
}

// Starts the tool without a shell, so every argument arrives as written: blanks, backslashes,
// control bytes and empty strings. The output goes to files and not to pipes; with a pipe, a tool
// that prints more than the pipe holds would block while this function waits for it to end.
tool_run run_mkpacket(const std::vector<std::string>& args) {
    std::vector<std::string> words;
    // Words to put in front of the tool, for a build whose programs need another one to run them.
    // When there are none, the tool itself is the first word.
    std::istringstream launcher(QUOR_MKPACKET_LAUNCHER);
    // Splits at blanks, so a launcher path with a blank in it would fall apart.
    for (std::string word; launcher >> word;) words.push_back(word);
    words.push_back(QUOR_MKPACKET_PATH);
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Done after the last word has gone in: a growing vector moves its strings, and short ones
    // carry their text with them, which would leave these pointers behind.
    for (std::string& w : words) argv.push_back(&w[0]);
    // posix_spawnp finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);

    // The same two names serve every call in a test, so the texts are copied into the result
    // before the next run replaces them.
    std::string out_path = scratch_path("stdout"), err_path = scratch_path("stderr");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child opens the files as its descriptors 1 and 2, so the test's own output stays where
    // it is. O_TRUNC drops what the run before had printed.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid;
    // Looks the first word up in PATH when it has no slash, which lets a launcher be given by its
    // bare name. The error comes back as the return value, not in errno.
    int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    tool_run run;
    if (spawned != 0) {
        // Marks the test as failed and goes on, so that a result can still be returned; its exit
        // code stays -1.
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(spawned);
        return run;
    }
    int status = 0;
    // Must come before the files are read, or the texts could be incomplete. It also clears the
    // ended process away.
    waitpid(pid, &status, 0);
    // Death by a signal is told as a shell tells it: signal 11 becomes 139. A crash can therefore
    // not pass for one of the tool's own exit values 0, 1 and 2.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// Input files for the components, written once per test under the build tree.
class mkpacket_cli : public testing::Test {
public:
    // A failed ASSERT in SetUp keeps the test body from running, so no test works with half its
    // input files.
    void SetUp() override {
        for (const auto& [name, data] : inputs_) ASSERT_TRUE(write_file(input(name), data)) << input(name);
        output_ = scratch_path("out.pTFT");
        // A packet left by an earlier run would break the tests that expect none to be written.
        // When there is no file, the failed unlink does no harm.
        unlink(output_.c_str());
    }

    // Only makes the path. Tests use it too for names that must not exist, such as missing.bin.
    std::string input(const std::string& name) const { return scratch_path(name); }
    // The bytes behind an input file, for the plan that the written packet is compared with. The
    // reference is good as long as the fixture lives.
    const bytes& data(const std::string& name) const {
        for (const auto& entry : inputs_) {
            if (entry.first == name) return entry.second;
        }
        // Static, because the function returns a reference and a local object would be gone by
        // then.
        static const bytes none;
        // A mistyped name fails the test here; otherwise it would show only as a puzzling
        // difference between packets.
        ADD_FAILURE() << "no input " << name;
        return none;
    }

    // Reads the file anew at each call, so it must follow the run it is about. EXPECT is used
    // because ASSERT works only in functions that return nothing.
    bytes output() const {
        bytes packet;
        EXPECT_TRUE(read_file(output_, &packet)) << "no packet written";
        return packet;
    }

    // Puts -o in front, so a row's last word is also the last of the line; that is how "--vers"
    // can stand there without its value. Takes the words by value because it changes them.
    tool_run make(std::vector<std::string> args) {
        args.insert(args.begin(), {"-o", output_});
        return run_mkpacket(args);
    }

    // Keeps the first size bytes; a size past the end would add zero bytes instead.
    static bytes cut(bytes data, size_t size) {
        data.resize(size);
        return data;
    }

    // Expected texts further down quote two of these sizes: 2000 for linx.bin and 999 for
    // rtfs.bin. 999 is no multiple of 4, so that image also puts the filling of the last 32-bit
    // word to the test. The last entries are wrong on purpose, each for one refusal.
    const std::vector<std::pair<std::string, bytes>> inputs_ = {
        {"uart.bin", filler(7, 11)},
        {"fwup.bin", arm_updater(300, 12)},
        {"linx.bin", filler(2000, 13)},
        {"rtfs.bin", filler(999, 14)},
        {"kvtfs.bin", make_kvt_fs_area(filler(50, 15), true)},
        {"data.bin", filler(64, 16)},
        {"empty.bin", {}},
        {"junk.bin", filler(10, 17)},
        {"script.sh", text_bytes("#!/bin/sh\nexit 7\n")},
        {"object.o", elf_header(false, false, 1, 40)},  // relocatable: no program
        {"not-lz77.bin", text_bytes("LZ78 is another format")},
        {"lz77-bad-sum.bin", make_kvt_fs_area(filler(999, 18), false)},
        {"lz77-cut.bin", cut(make_kvt_fs_area(filler(3000, 19), true), 500)},
    };
    std::string output_;
};

// Every row describes one packet twice, as command-line words and as a plan for the library, and
// both must give the same bytes. So a row tests how the words are understood; the test after this
// one looks at the format through the updater's reader.
TEST_F(mkpacket_cli, writes_the_packet_the_library_builds) {
    struct row {
        const char* name;
        // A function and not a list, since the words hold paths that the fixture makes; plan is
        // one because it needs the fixture's bytes.
        std::function<std::vector<std::string>(const mkpacket_cli&)> args;
        std::function<packet_plan(const mkpacket_cli&)> plan;
    };
    // The plan of a line that names no component: a single "uart" entry without payload.
    auto uart_only = [](const mkpacket_cli&) {
        packet_plan s;
        s.components = {make_component("uart", {})};
        return s;
    };
    const row rows[] = {
        {"nothing but the implicit uart", [](const mkpacket_cli&) { return std::vector<std::string>{}; }, uart_only},
        {"every header field and component kind",
         [](const mkpacket_cli& t) {
             // The numbers come in several forms on purpose. 4030726144 is 0xF0400000 in decimal,
             // the hardware bytes mix upper and lower case, and "ab\x00c" has to become the four
             // bytes a, b, NUL and c.
             return std::vector<std::string>{
                 "--packet-version", "3.01", "--hardware", "01:02:0a:FF", "--kvt-fs", t.input("kvtfs.bin"),
                 "--uart", t.input("uart.bin"), "--vers", "3.01a", "--fwup", t.input("fwup.bin"),
                 "--image", "linx:0xF0140000:" + t.input("linx.bin"), "--image", "rtfs:4030726144:" + t.input("rtfs.bin"),
                 "--erase", "0xF0300000:0x20000", "--component", "ab\\x00c:7:" + t.input("data.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.version = {{'3', '.', '0', '1'}};
             s.hardware = {{0x01, 0x02, 0x0a, 0xff}};
             s.kvt_fs = t.data("kvtfs.bin");
             // Seven components on the line make seven entries: the given "uart" keeps the
             // implicit one away. The string with the NUL needs its length, or it would end after
             // "ab".
             s.components = {make_component("uart", t.data("uart.bin")),
                             make_component("vers", text_bytes("3.01a")),
                             make_component("fwup", t.data("fwup.bin")),
                             make_component("linx", t.data("linx.bin"), 0xF0140000),
                             make_component("rtfs", t.data("rtfs.bin"), 0xF0400000),
                             make_erase(0xF0300000, 0x20000),
                             make_component(std::string("ab\0c", 4), t.data("data.bin"), 7)};
             return s;
         }},
        {"inline values, short version, leading zeros stay decimal",
         [](const mkpacket_cli&) {
             // 04030726144 has no digit above 7, so C's rule for a leading zero would read it as
             // octal and give another address. The text a\\b has its backslash doubled on the line
             // and is three bytes long in the packet.
             return std::vector<std::string>{"--packet-version=3.0", "--erase=04030726144:0X10", "--vers=a\\\\b"};
         },
         [](const mkpacket_cli&) {
             packet_plan s;
             // Three characters leave the fourth byte of the field NUL.
             s.version = {{'3', '.', '0', '\0'}};
             // The implicit "uart" goes first even though the line begins with other components.
             s.components = {make_component("uart", {}), make_erase(0xF0400000, 16),
                             make_component("vers", text_bytes("a\\b"))};
             return s;
         }},
        {"components keep command-line order, a given uart in place of the implicit one",
         [](const mkpacket_cli& t) {
             // "rtfs" is named before "linx" although its flash address is higher, so sorting by
             // address or by tag would show.
             return std::vector<std::string>{"--uart", t.input("uart.bin"), "--image",
                                             "rtfs:0xF0400000:" + t.input("rtfs.bin"), "--image",
                                             "linx:0xF0100000:" + t.input("linx.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.components = {make_component("uart", t.data("uart.bin")),
                             make_component("rtfs", t.data("rtfs.bin"), 0xF0400000),
                             make_component("linx", t.data("linx.bin"), 0xF0100000)};
             return s;
         }},
        {"a uart through --component replaces the implicit one",
         [](const mkpacket_cli& t) {
             // What counts is the tag and not the option: a "uart" made with --component also
             // takes the place of the implicit one, and keeps its odd flash value 5.
             return std::vector<std::string>{"--component", "uart:5:" + t.input("data.bin"), "--vers", "1"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.components = {make_component("uart", t.data("data.bin"), 5), make_component("vers", text_bytes("1"))};
             return s;
         }},
        {"the longest version text the gate reads, a raw KVT_FS area that it takes",
         [](const mkpacket_cli& t) {
             // 31 bytes is the last length that is taken; the refusal test has the same text with
             // 32.
             return std::vector<std::string>{"--vers", std::string(31, '9'), "--kvt-fs", t.input("kvtfs.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.kvt_fs = t.data("kvtfs.bin");
             s.components = {make_component("uart", {}), make_component("vers", bytes(31, '9'))};
             return s;
         }},
        {"a raw KVT_FS area with a wrong sum, kept on purpose",
         [](const mkpacket_cli& t) {
             // The option stands ahead of the area it applies to, so it cannot be handled as the
             // words are met.
             return std::vector<std::string>{"--allow-bad-sum", "--kvt-fs", t.input("lz77-bad-sum.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.kvt_fs = t.data("lz77-bad-sum.bin");
             s.components = {make_component("uart", {})};
             return s;
         }},
        {"a board refusal made on purpose: uart second, which --no-uart lets through",
         [](const mkpacket_cli& t) {
             // The updater wants "uart" first, and here it is second. Without --no-uart a "uart"
             // behind another entry is refused, as the refusal test shows.
             return std::vector<std::string>{"--no-uart", "--vers", "1", "--uart", t.input("uart.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.components = {make_component("vers", text_bytes("1")), make_component("uart", t.data("uart.bin"))};
             return s;
         }},
        {"empty directory",
         [](const mkpacket_cli&) { return std::vector<std::string>{"--no-uart"}; },
         [](const mkpacket_cli&) { return packet_plan{}; }},
        {"raw header values",
         [](const mkpacket_cli& t) {
             // The magic is eight bytes with its NUL in the middle, which a copy that stops at the
             // NUL would cut short. 4294967295 is the largest value that 32 bits hold.
             return std::vector<std::string>{"--magic", "Quor\\0KVT", "--kvt-fs", t.input("kvtfs.bin"),
                                             "--kvt-fs-offset", "0x10", "--kvt-fs-len", "4294967295",
                                             "--mh-offset", "0xffffff00", "--mh-len", "5"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s = {};
             s.magic = {{'Q', 'u', 'o', 'r', '\0', 'K', 'V', 'T'}};
             s.kvt_fs = t.data("kvtfs.bin");
             // The plan replaces the numbers in the header only; the bytes of the area are still
             // set, and so must be in the file.
             s.kvt_fs_offset = 0x10;
             s.kvt_fs_len = 0xffffffff;
             s.mh_offset = 0xffffff00;
             s.mh_len = 5;
             s.components = {make_component("uart", {})};
             return s;
         }},
        {"short magic is NUL-padded",
         [](const mkpacket_cli&) { return std::vector<std::string>{"--magic", "Quor"}; },
         [](const mkpacket_cli&) {
             packet_plan s;
             // Four letters and four NULs: the magic fills its eight bytes whatever the length of
             // the text.
             s.magic = {{'Q', 'u', 'o', 'r', 0, 0, 0, 0}};
             s.components = {make_component("uart", {})};
             return s;
         }},
        {"raw entry values and digests",
         [](const mkpacket_cli& t) {
             // The indexes count the implicit entry: 0 is "uart", 1 is "linx" and 2 is "vers". All
             // three kinds of number field are set on one entry, to show that they do not disturb
             // each other.
             return std::vector<std::string>{"--image", "linx:0xF0100000:" + t.input("linx.bin"), "--vers", "2",
                                             "--set", "1:offs=0x99", "--set", "1:len=3", "--set", "1:flash=0x1234",
                                             "--set", "2:md5=00112233445566778899aabbccddeeff", "--bad-md5", "0"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.components = {make_component("uart", {}), make_component("linx", t.data("linx.bin"), 0x1234),
                             make_component("vers", text_bytes("2"))};
             // offs and len are set apart from the payload, which stays whole in the file; only
             // the entry tells something else.
             s.components[1].offs = 0x99;
             s.components[1].len = 3;
             s.components[2].md5sum = {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc,
                                        0xdd, 0xee, 0xff}};
             // The "uart" entry has no payload but still has a digest, so there is a bit to flip.
             s.components[0].corrupt_md5sum = true;
             return s;
         }},
        {"broken structure",
         [](const mkpacket_cli& t) {
             // Three faults in one packet: no "uart", no end to the directory, and a file cut to
             // 200 bytes. They have to work together, the cut coming last.
             return std::vector<std::string>{"--no-uart", "--fwup", t.input("fwup.bin"), "--no-terminator",
                                             "--truncate", "200"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.components = {make_component("fwup", t.data("fwup.bin"))};
             s.terminator = false;
             s.truncate_to = 200;
             return s;
         }},
        {"no directory",
         [](const mkpacket_cli& t) {
             return std::vector<std::string>{"--no-directory", "--kvt-fs", t.input("kvtfs.bin")};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.with_directory = false;
             s.kvt_fs = t.data("kvtfs.bin");
             // The implicit "uart" is still in the plan, though without an MH area there is
             // nowhere to write it.
             s.components = {make_component("uart", {})};
             return s;
         }},
        {"firmware image compressed, its correction word asked for after it",
         [](const mkpacket_cli& t) {
             // The 999 bytes get one zero byte to reach 1000, which is 250 words, and then the
             // correcting word: the image that is compressed has 1004 bytes. --kvt-fix-sum comes
             // second, so the image cannot be compressed when its option is met.
             return std::vector<std::string>{"--kvt-image", t.input("rtfs.bin"), "--kvt-fix-sum"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             s.kvt_fs = make_kvt_fs_area(t.data("rtfs.bin"), true);
             s.components = {make_component("uart", {})};
             return s;
         }},
        {"firmware image compressed as it is, its sum kept wrong on purpose",
         [](const mkpacket_cli& t) {
             return std::vector<std::string>{"--kvt-image", t.input("rtfs.bin"), "--allow-bad-sum"};
         },
         [](const mkpacket_cli& t) {
             packet_plan s;
             // false leaves the image at its 999 bytes, without filling or correcting word.
             s.kvt_fs = make_kvt_fs_area(t.data("rtfs.bin"), false);
             s.components = {make_component("uart", {})};
             return s;
         }},
    };
    for (const row& r : rows) {
        // Names the row in each failure message; the loop's line number would be the same for all
        // rows.
        SCOPED_TRACE(r.name);
        // Without this a row that writes nothing would be compared with the packet of the row
        // before.
        unlink(output_.c_str());
        tool_run run = make(r.args(*this));
        // Ends the whole test at the first row that fails to build, since there is no packet to
        // compare.
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // A warning counts as a failure too. That is why fwup.bin is made as a program for the
        // board's machine.
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(output(), build_packet(r.plan(*this)));
    }
}

// One builder makes the same bytes from the same inputs, every time: a packet can be built
// again and compared. Across builder versions only the expanded image and the digests stay.
TEST_F(mkpacket_cli, builds_the_same_bytes_from_the_same_inputs) {
    const std::vector<std::string> args = {
        "--packet-version", "3.01", "--hardware", "01:02:0a:FF", "--kvt-image", input("linx.bin"), "--kvt-fix-sum",
        "--uart", input("uart.bin"), "--vers", "3.01a", "--fwup", input("fwup.bin"), "--image",
        "linx:0xF0140000:" + input("linx.bin"), "--image", "rtfs:0xF0400000:" + input("rtfs.bin"), "--erase",
        "0xF0300000:0x20000"};
    bytes first;
    for (int round = 0; round < 2; ++round) {
        unlink(output_.c_str());
        tool_run run = make(args);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        if (round == 0) {
            first = output();
            ASSERT_FALSE(first.empty());
        } else {
            EXPECT_TRUE(output() == first) << "the second build differs from the first";
        }
    }
}

// Reads a written packet with the updater's reader and compares it with the input file, so tool
// and library cannot agree on a wrong format unnoticed.
TEST_F(mkpacket_cli, written_packet_reads_back_through_the_updater) {
    tool_run run = make({"--packet-version", "2.10", "--vers", "2.10b", "--image", "rtfs:0xF0300000:" + input("rtfs.bin")});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    reader_result read = read_with_updater(output());
    ASSERT_EQ(read.open_status, ST_OK) << read.trace;
    ASSERT_EQ(read.directory_status, ST_OK) << read.trace;
    // The version fills all four bytes of its field, so the reader must end the string itself for
    // this comparison to work.
    EXPECT_STREQ(read.header.version, "2.10");
    // Two components were named; the third entry is the implicit "uart", which makes "rtfs" number
    // 2.
    ASSERT_EQ(read.entries.size(), 3u);
    const mh_entry& rtfs = read.entries[2];
    // The tag is compared as four bytes with a given length, as it need not end in a NUL.
    EXPECT_EQ(std::string(rtfs.tag, 4), "rtfs");
    EXPECT_EQ(rtfs.flash, 0xF0300000u);
    // Kept in a variable because output returns a new copy each time, and the pointer below must
    // lead into one that stays.
    bytes packet = output();
    // offs counts from the start of the MH area and not of the file, so the area's own offset is
    // added.
    const uint8_t* payload = packet.data() + read.header.mh_offset + rtfs.offs;
    // Must hold before the next line, which reads as many bytes as the entry claims.
    ASSERT_EQ(size_t(rtfs.len), data("rtfs.bin").size());
    EXPECT_EQ(bytes(payload, payload + rtfs.len), data("rtfs.bin"));
    std::array<uint8_t, 16> digest = digest_of(payload, size_t(rtfs.len));
    EXPECT_EQ(0, memcmp(rtfs.md5sum, digest.data(), digest.size()));
}

// Errors in the words themselves. Each row must end with exit value 2, name the argument in its
// message and leave no packet behind.
TEST_F(mkpacket_cli, refuses_bad_usage_with_exit_2) {
    struct row {
        std::vector<std::string> args;
        // A piece of the message, so a row can stop before wording that it does not care about.
        const char* message;
    };
    // Some rows sit right at a limit: 4294967296 is one more than 32 bits hold, and "Quor KVT!" is
    // one byte longer than the magic. "0x" without digits, trailing letters and a minus sign are
    // no numbers. The rows for --set and --bad-md5 name no component, so entry 0, the implicit
    // "uart", is the only one there is.
    const row rows[] = {
        {{"--frobnicate"}, "unknown argument '--frobnicate'"},
        {{"--vers"}, "--vers needs a value"},
        {{"--no-uart=1"}, "--no-uart takes no value"},
        {{"--erase", "0x:5"}, "--erase 0x:5: the flash address is not a number"},
        {{"--erase", "12a:5"}, "--erase 12a:5: the flash address is not a number"},
        {{"--erase", "4294967296:5"}, "--erase 4294967296:5: the flash address is past 32 bits"},
        {{"--erase", "0xF0100000:0x1z"}, "--erase 0xF0100000:0x1z: the length is not a number"},
        {{"--erase", "5"}, "--erase 5: expected FLASH:LEN"},
        {{"--component", "abc:0:x"}, "--component abc:0:x: the tag 'abc' is not four bytes"},
        {{"--component", "ab\\x0:0:x"}, "the tag 'ab\\x0' is not four bytes"},
        {{"--component", "abcd:0:"}, "--component abcd:0:: the file name is empty"},
        {{"--component", "abcd"}, "--component abcd: expected TAG:FLASH:FILE"},
        {{"--image", "vers:0:x"}, "--image takes the tag linx or rtfs; use --component for 'vers'"},
        {{"--image", "foo:0xF0100000:k.bin"},
         "--image foo:0xF0100000:k.bin: the tag 'foo' is unknown: --image takes the tag linx or rtfs"},
        {{"--image", "linx:0x1F0100000:k.bin"}, "--image linx:0x1F0100000:k.bin: the flash address is past 32 bits"},
        {{"--hardware", "01:02:03"}, "--hardware takes four hex bytes"},
        {{"--hardware", "01:02:03:100"}, "--hardware takes four hex bytes"},
        {{"--packet-version", "1.234"}, "--packet-version takes up to 4 bytes"},
        {{"--magic", "Quor KVT!"}, "--magic takes up to 8 bytes"},
        {{"--vers", "bad\\q"}, "bad escape in --vers"},
        {{"--set", "3:len=1"}, "--set: no entry 3"},
        {{"--set", "0:size=1"}, "--set knows the fields offs, len, flash and md5"},
        {{"--set", "0:len"}, "expected INDEX:FIELD=VALUE"},
        {{"--set", "0:md5=0011"}, "md5 takes 32 hex digits"},
        {{"--bad-md5", "1"}, "--bad-md5: no entry 1"},
        {{"--kvt-fs-len", "-1"}, "--kvt-fs-len takes a number"},
        {{"--kvt-fix-sum"}, "--kvt-fix-sum needs --kvt-image"},
        {{"--allow-bad-sum"}, "--allow-bad-sum needs --kvt-image"},
    };
    for (const row& r : rows) {
        // The first two words are enough to find the row; a row of one word has no second to show.
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        tool_run run = make(r.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        // SetUp removed the file and no row may write it, so one check of its presence will do. A
        // row that did write it would make the rows after it fail as well.
        EXPECT_NE(access(output_.c_str(), F_OK), 0) << "a packet was written";
    }
    // Calls run_mkpacket itself, since make would add the -o that has to be absent.
    tool_run no_output = run_mkpacket({"--vers", "1"});
    EXPECT_EQ(no_output.exit_code, 2);
    EXPECT_NE(no_output.err.find("no output file"), std::string::npos) << no_output.err;
}

// Trouble with files gives 1, so a script can tell it from a wrong command line, which gives 2.
TEST_F(mkpacket_cli, reports_unreadable_and_unwritable_files_with_exit_1) {
    std::string missing = input("missing.bin");
    // One row for each way of reading a file. Flash address 0 lies in neither flash area, yet the
    // unreadable file must be what is reported: with "linx:0:" the reading comes before the range
    // check.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--uart", missing},
                                                 {"--kvt-fs", missing},
                                                 {"--kvt-image", missing},
                                                 {"--image", "linx:0:" + missing}}) {
        SCOPED_TRACE(args[0]);
        tool_run run = make(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_NE(run.err.find("cannot read '" + missing + "'"), std::string::npos) << run.err;
    }
    // The folder is not created, so the output cannot be opened. The packet itself is in order,
    // with the implicit "uart" alone.
    std::string unwritable = input("no-such-folder") + "/out.pTFT";
    tool_run run = run_mkpacket({"-o", unwritable});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.err.find("cannot write '" + unwritable + "'"), std::string::npos) << run.err;
}

TEST_F(mkpacket_cli, help_explains_the_command) {
    tool_run run = run_mkpacket({"--help"});
    EXPECT_EQ(run.exit_code, 0);
    // rfind with position 0 can match only at the very start, so the usage line has to come first.
    EXPECT_EQ(run.out.rfind("usage: quor_mkpacket -o OUT.pTFT", 0), 0u) << run.out;
    // None of these belongs to signing, so the test holds for a builder that cannot sign too.
    for (const char* option :
         {"--image TAG:FLASH:FILE", "--erase FLASH:LEN", "--set INDEX:FIELD=VALUE", "--json", "Examples:"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
}

// Follows the listing from a packet that passes to one that is no use at all, with the exit value
// at each step.
TEST_F(mkpacket_cli, lists_a_packet_and_checks_its_digests) {
    ASSERT_EQ(make({"--packet-version", "3.01", "--hardware", "de:ad:be:ef", "--image",
                    "linx:0xF0140000:" + input("linx.bin"), "--erase", "0xF0300000:0x20000", "--component",
                    "r\\x01fs:0:" + input("data.bin"), "--bad-md5", "3"})
                  .exit_code,
              0);
    // The digest that was damaged belongs to entry 3, whose tag the updater does not know, so the
    // exit value stays 0 although the listing shows a mismatch.
    tool_run run = run_mkpacket({"--list", output_});
    EXPECT_EQ(run.exit_code, 0) << "no phase of the updater reads a component of an unknown tag\n" << run.out;
    // The offsets can be worked out. The first payload has offs 0x140, and with the MH area at
    // 0x3c that is 0x17c in the file. linx.bin adds 2000 bytes, 0x7d0, which gives 0x910. "eras"
    // has a length but no payload, so the entry after it has the same offs.
    const char* lines[] = {
        "version   \"3.01\"\n",
        "hardware  de ad be ef\n",
        "KVT_FS    offset=0x00000000 len=0\n",
        "MH        offset=0x0000003c len=",
        "  [0] uart offs=0x00000140 file=0x0000017c len=0 flash=0x00000000 md5=d41d8cd98f00b204e9800998ecf8427e empty\n",
        "  [1] linx offs=0x00000140 file=0x0000017c len=2000 flash=0xf0140000 md5=",
        " md5 ok\n",
        "  [2] eras offs=0x00000910 file=0x0000094c len=131072 flash=0xf0300000 md5=",
        "  [3] r\\x01fs offs=0x00000910 file=0x0000094c len=64 flash=0x00000000 md5=",
        " md5 MISMATCH\n",
        "  end: terminator at 0x",
    };
    // Each search starts at the last hit, so the pieces must come in this order, with other text
    // allowed between them.
    size_t at = 0;
    for (const char* line : lines) {
        size_t found = run.out.find(line, at);
        // Has to stop the test: npos as the next starting point would make every later search fail
        // too.
        ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << run.out;
        at = found;
    }
    // The first and the last hit are the same, so exactly one entry is marked.
    EXPECT_EQ(run.out.find("MISMATCH"), run.out.rfind("MISMATCH")) << run.out;

    // An image whose digest is wrong is a fault, told after the listing.
    ASSERT_EQ(make({"--image", "linx:0xF0140000:" + input("linx.bin"), "--bad-md5", "1"}).exit_code, 0);
    run = run_mkpacket({"--list", output_});
    // The same damage as before but on a "linx" entry, which the updater does program: now it
    // costs the exit value.
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find(" md5 MISMATCH\n"), std::string::npos) << run.out;
    // The line end in front makes sure that the finding starts a line of its own.
    EXPECT_NE(run.out.find("\nerror: mh[1] linx: its payload does not match its digest: programming it fails"),
              std::string::npos)
        << run.out;

    // --list says what --check FILE -list says: the board refuses a directory without "uart" first.
    ASSERT_EQ(make({"--no-uart", "--vers", "3.01"}).exit_code, 0);
    run = run_mkpacket({"--list", output_});
    EXPECT_EQ(run.exit_code, 1) << run.out;
    EXPECT_NE(run.out.find("error: directory: the first entry is \"vers\", not \"uart\""), std::string::npos) << run.out;
    // The same packet through the other command, to hold the two exit values together.
    EXPECT_EQ(run_mkpacket({"--check", output_, "-list"}).exit_code, 1);

    // The header takes 60 bytes and an entry 64, so a file of 100 bytes ends inside the first
    // entry.
    ASSERT_EQ(make({"--no-terminator", "--truncate", "100"}).exit_code, 0);
    run = run_mkpacket({"--list", output_});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("end: the file ends inside the directory"), std::string::npos) << run.out;

    run = run_mkpacket({"--list", input("missing.bin")});
    // 2 and not 1: nothing was learned about a packet, so there is no verdict to give.
    EXPECT_EQ(run.exit_code, 2);
}

// A directory without its terminator is listed as far as the updater reads it: 32 entries
// and the one more that makes it refuse the packet, not the garbage after it.
TEST_F(mkpacket_cli, lists_no_more_entries_than_the_updater_reads) {
    // Made with the library, because the tool itself refuses a 33rd entry.
    packet_plan plan;
    plan.components = {make_component("uart", {})};
    // With "uart" this makes 41 entries, well past the limit, so a listing that ran on would show.
    for (int i = 0; i < 40; ++i) plan.components.push_back(make_component("note", filler(8, uint8_t(i))));
    plan.terminator = false;
    ASSERT_TRUE(write_file(output_, build_packet(plan)));
    tool_run run = run_mkpacket({"--list", output_});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_NE(run.out.find("  [31] note "), std::string::npos) << run.out;
    // The blank after the bracket belongs to the form of an entry's line; entry 32 may be named
    // only in the "end:" line.
    EXPECT_EQ(run.out.find("  [32] "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  end: entry 32 at 0x"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(" is one more than the 32 the updater reads\n"), std::string::npos) << run.out;

    // As long as a real header, so it is the magic that is wrong and not the length.
    ASSERT_TRUE(write_file(output_, bytes(KVT_HEADER_SIZE, 'x')));
    run = run_mkpacket({"--list", output_});
    EXPECT_EQ(run.exit_code, 2) << "a wrong magic is no packet\n" << run.out;
    // The other end of the scale: here there is not even a header to read.
    ASSERT_TRUE(write_file(output_, bytes{}));
    EXPECT_EQ(run_mkpacket({"--list", output_}).exit_code, 2) << "an empty file is no packet";
}

// Lines that are well formed but would give a packet the board cannot use. The first rows are
// caught at a single argument and name it; later ones come out only when the whole packet is
// checked.
TEST_F(mkpacket_cli, refuses_a_packet_that_the_board_would_refuse) {
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    std::vector<std::string> thirty_three;
    // 32 components and the implicit "uart" make 33 entries, numbered 0 to 32, so the last one is
    // the one too many.
    for (int i = 1; i < 33; ++i) thirty_three.insert(thirty_three.end(), {"--component", "note:0:" + input("data.bin")});
    const std::string linx = "linx:0xF0100000:" + input("linx.bin");
    // One byte more than the version gate reads.
    const std::string too_long = std::string(32, '9');
    // The start that all refusals by the whole-packet check share; the rows add the rest of the
    // command line and the exit value.
    const std::string board_refusal = "-o " + output_ + ": the board would refuse this packet ('quor_fwupd -exec_all ";
    // The numbers in the range messages follow from the areas. From 0xF03FFF00 to the end at
    // 0xF0400000 there is room for 256 bytes, so 1744 of the 2000 run over. From 0xF07F0000 there
    // are 65536 bytes to the end, half of the 131072 asked for.
    const row rows[] = {
        // Flash ranges and the firmware image's sum.
        {{"--image", "linx:0x00001000:" + input("linx.bin")},
         "--image linx:0x00001000:" + input("linx.bin") + ": the flash address 0x00001000 lies in neither flash area"},
        {{"--image", "rtfs:0xF03FFF00:" + input("linx.bin")},
         "the 2000 bytes at 0xF03FFF00 run 1744 bytes past the end of /dev/mtdblock1 (0xF0400000)"},
        {{"--erase", "0xF07F0000:0x20000"},
         "--erase 0xF07F0000:0x20000: the 131072 bytes at 0xF07F0000 run 65536 bytes past the end of /dev/mtdblock2"},
        {{"--component", "eras:0xF0800000:" + input("data.bin")}, "the flash address 0xF0800000 lies in neither"},
        {{"--kvt-image", input("rtfs.bin")},
         "--kvt-image " + input("rtfs.bin") + ": the image's big-endian 32-bit words sum to 0x"},
        {thirty_three,
         "--component note:0:" + input("data.bin") + ": entry 32 is one more than the 32 the updater reads"},
        // An updater to hand the run over to must be a program the board can start.
        {{"--fwup", input("junk.bin")},
         "--fwup " + input("junk.bin") + ": the file is no ELF executable, and the board would hand its whole run over "
                                         "to it"},
        {{"--fwup", input("script.sh")}, "--fwup " + input("script.sh") + ": the file is no ELF executable"},
        {{"--fwup", input("object.o")}, "--fwup " + input("object.o") + ": the file is no ELF executable"},
        {{"--fwup", input("empty.bin")}, "--fwup " + input("empty.bin") + ": the file is no ELF executable"},
        {{"--component", "fwup:0:" + input("junk.bin")}, "the file is no ELF executable"},
        // A raw KVT_FS area goes through the updater's own expander.
        {{"--kvt-fs", input("not-lz77.bin")},
         "--kvt-fs " + input("not-lz77.bin") + ": the area does not start with \"LZ77\", and the board refuses it"},
        {{"--kvt-fs", input("empty.bin")}, "--kvt-fs " + input("empty.bin") + ": the area does not start with \"LZ77\""},
        {{"--kvt-fs", input("lz77-bad-sum.bin")},
         "(--allow-bad-sum keeps it for a broken packet)"},
        {{"--kvt-fs", input("lz77-cut.bin")}, "--kvt-fs " + input("lz77-cut.bin") + ": KVT_FS: "},
        {{"--kvt-fs", input("lz77-cut.bin"), "--allow-bad-sum"}, "--kvt-fs " + input("lz77-cut.bin") + ": KVT_FS: "},
        // Version records that the gate cannot read as given.
        {{"--vers", ""}, "--vers '': the text is empty as the version gate reads it"},
        {{"--vers", "\\0abc"}, "--vers \\0abc: the text is empty as the version gate reads it"},
        {{"--vers", too_long},
         "--vers " + too_long + ": the text has 32 bytes, and the version gate reads only the first 31"},
        // Images of no length.
        {{"--image", "linx:0xF0100000:" + input("empty.bin")},
         "--image linx:0xF0100000:" + input("empty.bin") +
             ": the file is empty, and the board refuses an image of length 0"},
        {{"--component", "rtfs:0xF0400000:" + input("empty.bin")}, "the board refuses an image of length 0"},
        // A second copy that the board never reads.
        {{"--vers", "1", "--vers", "2"}, "--vers 2: a second \"vers\" entry, after the one of --vers 1: the board never "
                                         "reads it"},
        {{"--vers", "1", "--component", "vers:0:" + input("data.bin")},
         "--component vers:0:" + input("data.bin") + ": a second \"vers\" entry, after the one of --vers 1"},
        {{"--fwup", input("fwup.bin"), "--fwup", input("fwup.bin")},
         "--fwup " + input("fwup.bin") + ": a second \"fwup\" entry, after the one of --fwup " + input("fwup.bin")},
        {{"--uart", input("uart.bin"), "--component", "uart:0:" + input("data.bin")},
         "a second \"uart\" entry, after the one of --uart " + input("uart.bin")},
        {{"--sign", "a.key", "--sign", "b.key"},
         "--sign b.key: a second --sign, after --sign a.key: a packet carries one signature"},
        // The check of the whole packet, in the run its contents imply.
        {{"--image", linx, "--uart", input("uart.bin")}, "directory: the first entry is \"linx\", not \"uart\""},
        {{"--image", linx, "--uart", input("uart.bin")}, board_refusal + output_ + "' would end with exit value 1)"},
        // No version is older than one of \x01 alone, so no gate lets the packet through.
        {{"--vers", "\\x01", "--kvt-image", input("rtfs.bin"), "--kvt-fix-sum"},
         board_refusal + "-kvt=/tmp/kvt.img -version=\x01 " + output_ + "' would end with exit value 4), so it is not "
                                                                       "written"},
        // The signed updater refuses a KVT_FS area shorter than its magic.
        {{"--kvt-fs-offset", "0x3c", "--sign", input("data.bin")},
         "--sign " + input("data.bin") + ": the KVT_FS area at 0x0000003C has kvt_fs_len 0, shorter than its \"LZ77\" "
                                         "magic, and the signed updater refuses such a packet"},
        {{"--kvt-fs", input("kvtfs.bin"), "--kvt-fs-len", "3", "--sign", input("data.bin")},
         "the KVT_FS area at 0x0000003C has kvt_fs_len 3, shorter than its \"LZ77\" magic"},
    };
    for (const row& r : rows) {
        // The whole line goes into the trace, since many rows begin with the same option.
        std::string line;
        for (const std::string& a : r.args) line += " " + a;
        SCOPED_TRACE(line);
        unlink(output_.c_str());
        tool_run run = make(r.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        // The exit value alone would not show a tool that writes first and checks afterwards.
        EXPECT_NE(access(output_.c_str(), F_OK), 0) << "a packet was written";
    }
    // One component is two words, the option and its value, so two are taken off. The 31 that stay
    // and the implicit "uart" fill the directory to its limit.
    thirty_three.pop_back();
    thirty_three.pop_back();
    EXPECT_EQ(make(thirty_three).exit_code, 0) << "32 entries are allowed";
}

// The options for broken packets still make them: each row is a packet that the board
// refuses, written all the same, and the check says so.
TEST_F(mkpacket_cli, makes_broken_packets_on_purpose) {
    // Entry 1 in each packet that holds it, behind the implicit "uart"; the indexes in the rows
    // count on that.
    const std::string linx = "linx:0xF0100000:" + input("linx.bin");
    // Each row has one fault, so a fault that the check overlooks cannot hide behind another. They
    // cover the entries, the firmware image, the directory's start and end, the file's length and
    // the header.
    const std::vector<std::string> rows[] = {
        {"--image", linx, "--set", "1:flash=0x1000"},
        {"--image", linx, "--set", "1:len=0"},
        {"--image", linx, "--bad-md5", "1"},
        {"--kvt-image", input("rtfs.bin"), "--allow-bad-sum"},
        {"--allow-bad-sum", "--kvt-fs", input("lz77-bad-sum.bin")},
        {"--no-uart", "--vers", "3.01"},
        {"--no-terminator", "--vers", "3.01"},
        {"--image", linx, "--truncate", "1000"},
        {"--image", linx, "--mh-offset", "0xFFFFFF00"},
        {"--kvt-fs", input("kvtfs.bin"), "--kvt-fs-offset", "0x40000000"},
        {"--kvt-fs", input("kvtfs.bin"), "--kvt-fs-len", "10"},
        {"--magic", "Quor kvt"},
    };
    for (const std::vector<std::string>& args : rows) {
        std::string line;
        for (const std::string& a : args) line += " " + a;
        SCOPED_TRACE(line);
        unlink(output_.c_str());
        tool_run built = make(args);
        // These are the lines where the builder must not refuse: exit value 0 means that the
        // packet was written.
        ASSERT_EQ(built.exit_code, 0) << built.err;
        // With both arguments the run takes in the components as well as the firmware image,
        // whichever of them a row has damaged.
        tool_run checked = run_mkpacket({"--check", output_, "-exec_all", "-kvt=/tmp/kvt.img"});
        // Not compared with 1, because a wrong magic gives 2.
        EXPECT_NE(checked.exit_code, 0) << "the board takes this packet\n" << checked.out;
    }
}

// An updater for another machine than the board's gets a warning, and is written.
TEST_F(mkpacket_cli, warns_of_an_updater_for_another_machine) {
    bytes updater;
    // The updater of this build, which may be made for the board or for the machine that runs the
    // tests.
    ASSERT_TRUE(read_file(QUOR_FWUPD_PATH, &updater));
    // The ELF header is read up to byte 19 below. The machine number takes bytes 18 and 19, the
    // low one first in a little-endian file.
    ASSERT_GE(updater.size(), 20u);
    // 32-bit (class 1), little-endian (data 1), ARM (machine 40).
    bool for_the_board = updater[4] == 1 && updater[5] == 1 && updater[18] == 40 && updater[19] == 0;
    tool_run run = make({"--fwup", QUOR_FWUPD_PATH});
    // A warning does not stop the packet from being written.
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const std::string warning = std::string("quor_mkpacket: warning: --fwup ") + QUOR_FWUPD_PATH +
                                ": an ELF executable for ";
    // Both outcomes are tested, since it depends on the build which of them applies: silence for a
    // program that fits the board, the warning for another.
    if (for_the_board) {
        EXPECT_EQ(run.err, "");
    } else {
        // The warning has to be the first thing on standard error. Which machine it names is left
        // open, as that differs between builds.
        EXPECT_EQ(run.err.rfind(warning, 0), 0u) << run.err;
        EXPECT_NE(run.err.find(", not for the board's 32-bit little-endian ARM\n"), std::string::npos) << run.err;
    }
}

// The output never replaces a file that the packet is made from, by whatever name.
TEST_F(mkpacket_cli, refuses_an_output_that_is_one_of_its_inputs) {
    // A copy in memory, to compare with once the tool has run; the file on disk is what may be
    // damaged.
    const bytes original = data("linx.bin");
    // Two other names for the output file. A comparison of paths would take both for different
    // files.
    const std::string link = input("link-to-out"), hard_link = input("hard-link-to-out");
    struct row {
        std::vector<std::string> args;
        // The option and value that the message must name, in the words of the command line.
        std::string input_argument;
    };
    const row rows[] = {
        {{"--image", "linx:0xF0100000:" + output_}, "--image linx:0xF0100000:" + output_},
        {{"--uart", link}, "--uart " + link},
        {{"--vers", "1", "--component", "note:0:" + hard_link}, "--component note:0:" + hard_link},
        {{"--kvt-image", link, "--kvt-fix-sum"}, "--kvt-image " + link},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.input_argument);
        // Both names must be free, because symlink and link refuse to replace an existing file.
        unlink(link.c_str());
        unlink(hard_link.c_str());
        // Comes ahead of the links: a hard link can only be made to a file that exists.
        ASSERT_TRUE(write_file(output_, original));
        ASSERT_EQ(symlink(output_.c_str(), link.c_str()), 0);
        // The leading :: is needed, as the string named link hides the function in this scope.
        ASSERT_EQ(::link(output_.c_str(), hard_link.c_str()), 0);
        tool_run run = make(r.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find("-o " + output_ + ": the output is the file of " + r.input_argument +
                               ", which the packet would replace"),
                  std::string::npos)
            << run.err;
        // The message is not proof enough: a tool that opened its output too early would have
        // emptied the input by then.
        bytes after;
        ASSERT_TRUE(read_file(output_, &after));
        EXPECT_EQ(after, original) << "the input was overwritten";
    }
    // A copy is another file.
    unlink(output_.c_str());
    // The same bytes as linx.bin but a file of its own, so an existing output is replaced without
    // complaint. The unlink first cuts its tie to the hard link.
    ASSERT_TRUE(write_file(output_, original));
    EXPECT_EQ(make({"--image", "linx:0xF0100000:" + input("linx.bin")}).exit_code, 0);
}

TEST_F(mkpacket_cli, check_says_what_the_board_does_with_a_packet) {
    struct row {
        std::vector<std::string> build;    // after -o
        std::vector<std::string> updater;  // after --check FILE
        int exit_code;
        std::vector<std::string> lines;    // in this order
    };
    const std::string linx = "linx:0xF0100000:" + input("linx.bin");
    const row rows[] = {
        {{"--vers", "3.01a", "--image", linx, "--erase", "0xF0700000:0x20000"},
         {"-version=3.00c", "-exec_all"},
         0,
         {"note: directory: 4 entries", "note: mh[1] vers: version record \"3.01a\"\n",
          "run: quor_fwupd -version=3.00c -exec_all ",
          "  programs mh[2] linx: 2000 bytes at flash 0xF0100000 (/dev/mtdblock1 +0x000000), payload at packet offset",
          "  erases mh[3] eras: 131072 bytes at flash 0xF0700000 (/dev/mtdblock2 +0x300000)\n", "exit value: 0\n",
          "verdict: the board takes it\n"}},
        {{"--image", linx, "--bad-md5", "1"},
         {"-exec=linx"},
         1,
         {"error: mh[1] linx: its payload does not match its digest: programming it fails (exit 1)\n",
          "  fails mh[1] linx: 2000 bytes at flash 0xF0100000", "exit value: 1\n",
          "verdict: the board refuses it or fails part of it\n"}},
        {{"--vers", "2.00"}, {"-version=3.00c", "-exec_all"}, 1, {"is not newer: nothing is programmed (exit 4)", "exit value: 4\n"}},
        {{"--kvt-image", input("rtfs.bin"), "--allow-bad-sum"},
         {},
         1,
         {"note: KVT_FS: ", " coded bytes expand to an image of 999 bytes",
          "error: KVT_FS: the image's big-endian 32-bit words sum to 0x", "exit value: 0\n"}},
        {{"--kvt-image", input("rtfs.bin"), "--kvt-fix-sum"},
         {"-kvt="},
         1,
         {"error: -kvt= names no file", "exit value: 1 (the updater returns 257, of which a script sees the low 8 bits)"}},
        {{"--no-terminator", "--vers", "1"}, {"-list"}, 1, {"error: directory: entry 2 at 0x", "exit value: 1\n"}},
        {{"--magic", "KVT Quor"}, {}, 2, {"error: the magic is \"KVT Quor\", not \"Quor KVT\"", "verdict: not a packet"}},
        // A board maker's build, as --hardware and --check-first describe it: nothing is
        // programmed after a refusal, so the run's line is followed by the exit value.
        {{"--hardware", "01:02:03:04", "--image", linx},
         {"--hardware", "01:02:03:05,01:02:03:06", "-exec_all"},
         1,
         {"error: the packet is for hardware 01:02:03:04, not for this board (its updater takes "
          "01:02:03:05,01:02:03:06): the updater refuses the packet before it acts",
          "-exec_all " + output_ + "\nexit value: 1\n"}},
        {{"--hardware", "01:02:03:04", "--image", linx},
         {"-exec_all", "--hardware=01:02:03:05,01:02:03:04"},
         0,
         {"  programs mh[1] linx", "exit value: 0\n"}},
        {{"--image", linx},
         {"--check-first", "-version=3.00c", "-exec_all"},
         1,
         {"error: -version=3.00c: the packet has no \"vers\" record to show that it is newer: the updater refuses the "
          "packet before it acts, and nothing is staged, listed, extracted or programmed (exit 4)",
          "-exec_all " + output_ + "\nexit value: 4\n"}},
        {{"--vers", "2.00", "--image", linx},
         {"-version=3.00c", "-exec_all", "--check-first"},
         1,
         {"error: -version=3.00c: the version record \"2.00\" is not newer: the updater refuses the packet before it "
          "acts",
          "-exec_all " + output_ + "\nexit value: 4\n"}},
        // The packet's reading states a damaged payload; the refusal before acting is the
        // run's to report, once.
        {{"--image", linx, "--bad-md5", "1"},
         {"--check-first", "-exec=linx"},
         1,
         {"error: mh[1] linx: its payload does not match its digest\n",
          "error: mh[1] linx: its payload does not match its digest: the updater refuses the packet before it acts, "
          "and nothing is staged, listed, extracted or programmed (exit 1)\n",
          "-exec=linx " + output_ + "\nexit value: 1\n"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.lines.back());
        unlink(output_.c_str());
        tool_run built = make(r.build);
        ASSERT_EQ(built.exit_code, 0) << built.err;
        std::vector<std::string> args = {"--check", output_};
        args.insert(args.end(), r.updater.begin(), r.updater.end());
        tool_run run = run_mkpacket(args);
        EXPECT_EQ(run.exit_code, r.exit_code) << run.out << run.err;
        size_t at = 0;
        for (const std::string& line : r.lines) {
            size_t found = run.out.find(line, at);
            ASSERT_NE(found, std::string::npos) << "missing, in order: " << line << "\n" << run.out;
            at = found;
        }
    }
    tool_run missing = run_mkpacket({"--check", input("missing.bin"), "-exec_all"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("cannot read '" + input("missing.bin") + "'"), std::string::npos) << missing.err;
    EXPECT_EQ(run_mkpacket({"--check"}).exit_code, 2);
}

// A member of the document's top level as written, up to its comma: "3", "null", "\"text\"".
std::string json_member(const std::string& document, const std::string& name) {
    // The line end and exactly two blanks in front pick members of the outermost level. A member
    // of the same name deeper inside is indented further and does not match.
    const std::string key = "\n  \"" + name + "\": ";
    size_t at = document.find(key);
    // No member is written like this, so a comparison with an expected value fails and shows why.
    if (at == std::string::npos) return "(missing)";
    at += key.size();
    // Takes the rest of the line, and so counts on the document having one member per line.
    std::string value = document.substr(at, document.find('\n', at) - at);
    // The last member of an object has no comma after it.
    if (!value.empty() && value.back() == ',') value.pop_back();
    return value;
}

// The text form's line that starts with prefix, without it.
std::string text_line(const std::string& text, const std::string& prefix) {
    // The line end in front keeps a prefix from matching in mid-line. The first line of the text
    // has none before it and so cannot be found.
    size_t at = text.find("\n" + prefix);
    if (at == std::string::npos) return "(missing)";
    // 1 for the line end and then the prefix.
    at += 1 + prefix.size();
    // For a last line without a line end, find gives npos and substr stops at the end of the text.
    return text.substr(at, text.find('\n', at) - at);
}

size_t count_of(const std::string& text, const std::string& piece) {
    size_t count = 0;
    // Goes on one character after each hit, so that the next search cannot find the same one
    // again.
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The text form's "exit value:" line as the document's exit_value and shell_exit_value.
std::pair<std::string, std::string> exit_values_of_text(const std::string& line) {
    // The run was handed to a program whose outcome the check cannot tell; the document says null
    // for both values.
    if (line == "the board's (see the warnings)") return {"null", "null"};
    int shell = 0, returned = 0;
    // Two numbers are read only from the long form: "1 (the updater returns 257, ..." gives shell
    // 1 and returned 257, and the pair has the returned value first. For a plain "0" just one
    // number matches, and the line itself then stands for both.
    if (sscanf(line.c_str(), "%d (the updater returns %d", &shell, &returned) == 2)
        return {std::to_string(returned), std::to_string(shell)};
    return {line, line};
}

// Runs each check twice, as text and as JSON, and holds the two against each other. No expected
// values are written down, so a row needs only a packet and its arguments.
TEST_F(mkpacket_cli, json_results_agree_with_the_text_form_and_the_exit_code) {
    struct row {
        std::vector<std::string> build;    // after -o
        std::vector<std::string> updater;  // after --check FILE
    };
    const std::string linx = "linx:0xF0100000:" + input("linx.bin");
    // Not constant, since a signed packet is added when the builder can sign. The rows reach for
    // different endings: success, a failed payload, the version gate, a hand-over, a broken
    // directory and files that are no packet.
    std::vector<row> rows = {
        {{"--vers", "3.01a", "--image", linx, "--erase", "0xF0700000:0x20000"}, {"-version=3.00c", "-exec_all"}},
        {{"--vers", "3.01a", "--image", linx, "--erase", "0xF0100000:0x20000"}, {"-exec_all"}},
        {{"--image", linx, "--bad-md5", "1"}, {"-exec=linx"}},
        {{"--image", linx, "--set", "1:flash=0x10"}, {"-exec_all"}},
        {{"--vers", "2.00"}, {"-version=3.00c", "-exec_all"}},
        {{"--kvt-image", input("rtfs.bin"), "--kvt-fix-sum"}, {"-kvt="}},
        {{"--kvt-image", input("rtfs.bin"), "--kvt-fix-sum"}, {"-kvt=" + output_}},
        {{"--fwup", input("fwup.bin"), "--image", linx}, {"-exec_all"}},
        {{"--no-terminator", "--vers", "1"}, {"-list"}},
        {{"--no-uart", "--component", "u\\x00rt:0:" + input("data.bin")}, {"-exec_all"}},
        {{"--magic", "KVT Quor"}, {}},
        {{"--truncate", "20"}, {}},
    };
    // Stays empty when the builder cannot sign; the second turn of the inner loop then repeats the
    // first.
    std::vector<std::string> key_args;
    if (signing_available()) {
        const std::string keys = scratch_path("json-maker");
        // Clears away the key files of an earlier run, so that --gen-key finds both names free.
        unlink((keys + ".key").c_str());
        unlink((keys + ".pub").c_str());
        ASSERT_EQ(run_mkpacket({"--gen-key", keys}).exit_code, 0);
        rows.push_back({{"--image", linx, "--sign", keys + ".key"}, {"-exec_all"}});
        key_args = {"--key", keys + ".pub"};
    }
    for (const row& r : rows) {
        SCOPED_TRACE(testing::PrintToString(r.build));
        unlink(output_.c_str());
        tool_run built = make(r.build);
        ASSERT_EQ(built.exit_code, 0) << built.err;
        // Each packet is looked at without a key and with one, so unsigned packets meet a key too.
        for (const std::vector<std::string>& key : {std::vector<std::string>{}, key_args}) {
            std::vector<std::string> check = {"--check", output_};
            check.insert(check.end(), key.begin(), key.end());
            check.insert(check.end(), r.updater.begin(), r.updater.end());
            // Must run before --json goes into the same list of words.
            tool_run text = run_mkpacket(check);
            // Position 2 is right behind the file name. The rest of the line stays as it was, so
            // the two runs differ in this word alone.
            check.insert(check.begin() + 2, "--json");
            tool_run json = run_mkpacket(check);
            EXPECT_EQ(json.exit_code, text.exit_code) << json.err;
            // The document carries its own verdict, for a pipeline that sees the output but not
            // the exit value.
            EXPECT_EQ(json_member(json.out, "verdict"), std::to_string(json.exit_code)) << json.out;
            // Adding plain quotes is enough as long as the verdict's text has nothing in it that
            // JSON would escape.
            EXPECT_EQ(json_member(json.out, "verdict_text"), "\"" + text_line(text.out, "verdict: ") + "\"");
            auto [returned, shell] = exit_values_of_text(text_line(text.out, "exit value: "));
            EXPECT_EQ(json_member(json.out, "exit_value"), returned) << text.out;
            EXPECT_EQ(json_member(json.out, "shell_exit_value"), shell) << text.out;
            // Known and null must go together: a value is there exactly when the check can tell
            // it.
            EXPECT_EQ(json_member(json.out, "exit_value_known"), returned == "null" ? "false" : "true");
            // Each finding has one level in the document and one line of text, so equal counts
            // mean that neither form drops any.
            EXPECT_EQ(count_of(json.out, "\"level\": "),
                      count_of(text.out, "\nerror: ") + count_of(text.out, "\nwarning: ") +
                          count_of(text.out, "\nnote: "));
            // The same for the steps of the run, whose three kinds of line are indented by two
            // blanks.
            EXPECT_EQ(count_of(json.out, "\"action\": "), count_of(text.out, "\n  programs ") +
                                                               count_of(text.out, "\n  erases ") +
                                                               count_of(text.out, "\n  fails "));
            std::vector<std::string> list = {"--list", output_, "--json"};
            list.insert(list.end(), key.begin(), key.end());
            tool_run listed = run_mkpacket(list);
            // Takes out the "--json" at position 2, which leaves the same line for the text form.
            list.erase(list.begin() + 2);
            EXPECT_EQ(listed.exit_code, run_mkpacket(list).exit_code);
            EXPECT_EQ(json_member(listed.out, "verdict"), std::to_string(listed.exit_code)) << listed.out;
            // Both commands write the same kind of document, and this member tells which of them
            // it was.
            EXPECT_EQ(json_member(listed.out, "command"), "\"list\"");
        }
    }
}

TEST_F(mkpacket_cli, takes_options_in_any_order) {
    // Building: the output may come last, after the header's options.
    tool_run built = run_mkpacket({"--packet-version", "3.01", "--vers", "2.00", "-o", output_});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    // Four bytes are compared, as the field has no room for a NUL behind "3.01". The temporary
    // packet lives until the end of the statement, so the pointer into it holds that long.
    EXPECT_EQ(0, memcmp(output().data() + HEADER_AT_VERSION, "3.01", 4));

    // The packet's "vers" record is older than 3.00c: an updater option reaches the check
    // wherever it stands, and changes the verdict.
    struct row {
        std::vector<std::string> args;
        int exit_code;
    };
    // Without -version there is no gate, so the first rows give 0. With -version=3.00c the record
    // 2.00 is too old, and 1 shows that the option has reached the check.
    const row rows[] = {
        {{"--check", output_, "-exec_all"}, 0},
        {{"-exec_all", "--check", output_}, 0},
        {{"--check=" + output_, "-exec_all"}, 0},
        {{"--check", output_, "-version=3.00c", "-exec_all"}, 1},
        {{"-version=3.00c", "--check", output_}, 1},
        {{"--check", output_, "--", "-version=3.00c"}, 1},
        {{"--check", output_, "--", "--list"}, 1},  // after --, even --list is the updater's word
        // After --, a file name goes to the updater too: the checked file's name stands for the
        // packet where it is, and a second packet name ends the run.
        {{"--check", output_, "--", output_, "-exec_all"}, 0},
        {{"--check", output_, "--", "-exec_all", output_, "/tmp/none.pTFT"}, 1},
        {{"--list", output_}, 0},
        {{"--list=" + output_}, 0},
    };
    for (const row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += " " + a;
        SCOPED_TRACE(line);
        // Goes without make, because these lines read a packet and take no -o.
        tool_run run = run_mkpacket(r.args);
        EXPECT_EQ(run.exit_code, r.exit_code) << run.out << run.err;
        // A refused packet is a result and goes to standard output with the rest; standard error
        // is for lines that the tool cannot take.
        if (r.exit_code != 2) {
            EXPECT_EQ(run.err, "");
        }
    }
}

TEST_F(mkpacket_cli, refuses_a_reading_command_line_it_cannot_take_with_exit_2) {
    ASSERT_EQ(make({"--vers", "3.01a"}).exit_code, 0);
    struct row {
        std::vector<std::string> args;
        std::string message;
    };
    const row rows[] = {
        {{"--check"}, "--check needs a value"},
        {{"--check", "-exec_all", output_}, "--check needs a value, not the option '-exec_all'"},
        {{"--list", output_, "--key"}, "--key needs a value"},
        {{"--check", output_, "--check", output_}, "--check is given twice"},
        {{"--check", output_, "--key", "a.pub", "--key=b.pub"}, "--key is given twice"},
        {{"--check", output_, "--vers", "1"}, "unknown argument '--vers' (--check takes --key PUBLIC"},
        {{"--check", output_, "stray.pTFT"}, "unknown argument 'stray.pTFT'"},
        {{"--list", output_, "-exec_all"}, "unknown argument '-exec_all' (--list takes a packet file, --key PUBLIC, "
                                           "--hardware LIST and --check-first; the updater's options go with --check)"},
        // The board's hardware list, in the form of the updater build's list.
        {{"--check", output_, "--hardware", "01:02:03"}, "--hardware 01:02:03: the board's updater takes a list of "
                                                         "hardware identities HH:HH:HH:HH, separated by commas"},
        {{"--list", output_, "--hardware=01:02:03:04,"}, "--hardware 01:02:03:04,: the board's updater takes a list"},
        {{"--check", output_, "--hardware", "01:02:03:04", "--hardware", "01:02:03:05"}, "--hardware is given twice"},
        {{"--check", output_, "--hardware"}, "--hardware needs a value"},
        {{"--check", output_, "--check-first", "--check-first"}, "--check-first is given twice"},
        {{"--check", output_, "--check-first=yes"}, "--check-first takes no value"},
        {{"--gen-key", "k", "--check-first"}, "unknown argument '--check-first' (--gen-key takes a name"},
        {{"--list", output_, "--", "-list"}, "unknown argument '--'"},
        {{"--list", output_, "--check", output_}, "--list and --check do not go together"},
        {{"--gen-key", "maker", "--check", output_}, "--gen-key and --check do not go together"},
        {{"--gen-key", "maker", "extra"}, "unknown argument 'extra' (--gen-key takes a name and nothing else)"},
        {{"--gen-key", ""}, "--gen-key '': the name is empty, so the key files would be '.key' and '.pub'"},
        {{"--gen-key", "keys/"}, "--gen-key keys/: the name ends in '/', so the key files would be 'keys/.key' and "
                                 "'keys/.pub'"},
        {{"--gen-key", "maker", "--key", "maker.pub"}, "--key goes with --list, --check or --attach-signature"},
        {{"-o", output_, "--key", "maker.pub"}, "--key goes with --list, --check or --attach-signature"},
        {{"--help", "--list", output_}, "--help takes no other argument"},
        {{"--check", output_, "--version"}, "--version takes no other argument"},
    };
    for (const row& r : rows) {
        std::string line;
        for (const std::string& a : r.args) line += " " + a;
        SCOPED_TRACE(line);
        tool_run run = run_mkpacket(r.args);
        EXPECT_EQ(run.exit_code, 2);
        EXPECT_NE(run.err.find(r.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
    // A value that reads like a command is still the value of the option before it.
    unlink(output_.c_str());
    tool_run odd_value = make({"--vers", "--list"});
    ASSERT_EQ(odd_value.exit_code, 0) << odd_value.err;
    reader_result read = read_with_updater(output());
    ASSERT_EQ(read.entries.size(), 2u) << read.trace;
    EXPECT_EQ(uint32_t(read.entries[1].len), 6u);
}

TEST_F(mkpacket_cli, tells_its_version_and_carries_it) {
    tool_run run = run_mkpacket({"--version"});
    EXPECT_EQ(run.exit_code, 0);
    // The whole output is compared, so nothing else may be printed, neither a banner nor a second
    // line.
    EXPECT_EQ(run.out, std::string("quor_mkpacket ") + QUOR_VERSION + "\n");
    // The packet's version has an option of its own; --version with anything else is a
    // mistake, never a packet built without the version asked for.
    tool_run old_form = make({"--version", "3.01"});
    // Without this refusal the line would pass for a build, because make has put -o in front.
    EXPECT_EQ(old_form.exit_code, 2);
    EXPECT_NE(old_form.err.find("--version takes no other argument (the packet's version is --packet-version TEXT)"),
              std::string::npos)
        << old_form.err;
    EXPECT_NE(access(output_.c_str(), F_OK), 0) << "a packet was written";
    ASSERT_EQ(make({"--packet-version", "3.01"}).exit_code, 0);
    // The option that is meant for this sets the header's four version bytes.
    EXPECT_EQ(0, memcmp(output().data() + HEADER_AT_VERSION, "3.01", 4));
    bytes binary;
    ASSERT_TRUE(read_file(QUOR_MKPACKET_PATH, &binary));
    // Searched for as one piece: a program that put the name and the version together at run time
    // would print the same line and still fail here.
    const std::string carried = std::string("quor_mkpacket ") + QUOR_VERSION;
    EXPECT_NE(std::search(binary.begin(), binary.end(), carried.begin(), carried.end()), binary.end())
        << "the binary carries no \"" << carried << "\"";
}

// A recipe kept in a file builds the packet that the same words on the command line build.
TEST(mkpacket_recipes, a_recipe_file_builds_the_packet_of_its_command_line) {
    // Options and values are separate words here, which become separate lines in the file.
    const std::vector<std::string> words = {"--packet-version", "3.01", "--vers", "3.01a", "--erase",
                                            "0xF0700000:0x20000"};
    // A comment line in front, which the reading has to pass over.
    std::string recipe_text = "# release 3.01 of the board\n";
    for (const std::string& w : words) recipe_text += w + "\n";
    std::string recipe = scratch_path("args");
    ASSERT_TRUE(write_file(recipe, bytes(recipe_text.begin(), recipe_text.end())));

    std::string direct = scratch_path("direct.pTFT"), from_file = scratch_path("recipe.pTFT");
    std::vector<std::string> direct_args = {"-o", direct};
    direct_args.insert(direct_args.end(), words.begin(), words.end());
    ASSERT_EQ(run_mkpacket(direct_args).exit_code, 0);
    // -o stays outside the file, so that one recipe can serve for any output. It also shows that
    // @FILE mixes with plain words.
    tool_run run = run_mkpacket({"-o", from_file, "@" + recipe});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // Two files that cannot be read would both come out as empty strings and be equal, which is
    // why the next line asks for content.
    EXPECT_EQ(read_text(from_file), read_text(direct));
    EXPECT_FALSE(read_text(direct).empty());

    tool_run missing = run_mkpacket({"-o", from_file, "@" + recipe + ".none"});
    // main reports this before any command is chosen, as a usage error; an input file that cannot
    // be read gives 1 instead.
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("cannot read"), std::string::npos) << missing.err;
}

}  // namespace
