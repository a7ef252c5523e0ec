/*
 * Gives tests a simulated board made of a folder tree on disk, and runs the firmware updater on it
 * through an external board command. A board object clears and creates its folder, the tests put
 * flash images and packets into it, and a run turns the options into a command line, spawns it,
 * waits, and reads the output, flash images and driver log back from files. State between runs
 * lives in those files, not in the object. Failures are reported through GoogleTest, and a
 * listener deletes the folders of tests that did not fail.
 */
#include "board.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

extern char** environ;

namespace {

constexpr size_t TRACE_RECORD_SIZE = 260;
// A record is a 4-byte word followed by 256 bytes of text, 260 in all.
constexpr size_t TRACE_TEXT_OFFSET = 4;
// The board command's own failure, never an exit value of the updater.
constexpr int EXIT_BOARD_FAILED = 125;
constexpr int EXIT_SIGNAL_BASE = 128;

// The program name keeps test binaries that share the scratch folder out of each other's boards.
std::string suite_folder() { return std::string(QUOR_E2E_SCRATCH) + "/" + program_invocation_short_name; }

std::string folder_of(const testing::TestInfo& test) {
    return suite_folder() + "/" + test.test_suite_name() + "/" + test.name();
}

std::string test_folder() {
    // GoogleTest returns null here when no test is running, for example during suite-wide set-up;
    // the suite folder is used then.
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    return test != nullptr ? folder_of(*test) : suite_folder();
}

// Every board holds two flash images and its own /tmp. A test that passed leaves nothing
// behind, so that a run of all suites keeps only the boards of the tests that failed, to be
// looked at, and many runs in a row do not fill the disk.
class remove_boards_of_passed_tests : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo& test) override {
        // A skipped test does not count as failed, so its folder goes too.
        if (test.result()->Failed()) return;
        std::error_code error;
        // The overload with an error code does not throw, and the error is dropped: a folder that
        // cannot be removed does not change the test's result.
        std::filesystem::remove_all(folder_of(test), error);
    }
};

// The initializer is there for its side effect: it registers the listener during static
// initialization, before the tests run. GoogleTest takes ownership of the listener, so it must not
// be deleted here.
const bool g_boards_removed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new remove_boards_of_passed_tests);
    return true;
}();

// Returns void because the ASSERT macros need that. A failed assertion leaves only this function;
// the calling constructor carries on with its next step.
void make_fresh_folder(const std::string& path) {
    std::error_code error;
    std::filesystem::remove_all(path, error);
    ASSERT_FALSE(error) << "cannot clear " << path << ": " << error.message();
    std::filesystem::create_directories(path, error);
    ASSERT_FALSE(error) << "cannot create " << path << ": " << error.message();
}

std::string read_text(const std::string& path) {
    bytes data;
    if (!read_file(path, &data)) return std::string();
    return std::string(data.begin(), data.end());
}

bytes read_if_present(const std::string& path) {
    bytes data;
    // Drops whatever a failed read may have left, so a missing file and an empty one look the same
    // to the caller.
    if (!read_file(path, &data)) data.clear();
    return data;
}

// Element 0 is the program to start. Words up to "--" are for the board command; those after it
// are the updater and its own arguments, so board options must be added before it.
std::vector<std::string> board_command_line(const std::string& root, const board_options& options) {
    std::vector<std::string> argv = {QUOR_BOARD_COMMAND};
    auto add = [&argv](std::initializer_list<std::string> words) { argv.insert(argv.end(), words); };
    if (options.flash1) add({"--flash1", root + "/flash1.img"}); else add({"--no-flash1"});
    if (options.flash2) add({"--flash2", root + "/flash2.img"}); else add({"--no-flash2"});
    add({"--tmp", root + "/tmp", "--workdir", root + "/work"});
    if (options.tmp_readonly) add({"--tmp-readonly"});
    if (options.stdin_closed) add({"--stdin-closed"});
    if (options.core_device) add({"--core-log", root + "/core.log", "--core-lib", QUOR_CORE_STANDIN});
    if (options.loop_devices) add({"--loop"});
    for (const std::string& library : options.preload) add({"--preload", library});
    for (const std::string& setting : options.env) add({"--env", setting});
    if (!options.argv0.empty()) add({"--argv0", options.argv0});
    add({"--", options.updater.empty() ? updater_path() : options.updater});
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return argv;
}

// Runs the command with standard output and standard error in files; returns its exit
// value as a shell sees it, or -1 when it could not be started.
int spawn_and_wait(const std::vector<std::string>& command, const std::string& out_path,
                   const std::string& err_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so the child cannot wait for a terminal. Output goes to files
    // rather than pipes, so a child that prints a lot cannot block on a full pipe while the parent
    // waits.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

    std::vector<char*> argv;
    // The pointers refer to the strings in command, which must stay unchanged until the spawn. The
    // cast only satisfies the char* signature.
    for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // Makes no search through PATH, so argv[0] has to be a usable path. The error comes back as
    // the return value, not in errno.
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0] << ": " << strerror(spawned);
        return -1;
    }
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0) {
        // A signal delivered to the test process may interrupt the wait; the child is still
        // running then, so wait again.
        if (errno != EINTR) {
            ADD_FAILURE() << "waitpid: " << strerror(errno);
            return -1;
        }
    }
    // A child killed by SIGSEGV, signal 11, gives 128 + 11 = 139.
    if (WIFSIGNALED(wait_status)) return EXIT_SIGNAL_BASE + WTERMSIG(wait_status);
    return WEXITSTATUS(wait_status);
}

// The bytes of an ELF header that name the machine: class, byte order and machine number.
// Empty when the file cannot be read or is shorter than a header.
std::string elf_machine(const std::string& path) {
    char header[20];
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return std::string();
    const size_t got = fread(header, 1, sizeof header, file);
    fclose(file);
    if (got != sizeof header) return std::string();
    // The initializer list keeps zero bytes, so the result has four characters even where one of
    // them is 0; building from a C string would cut it short.
    return std::string({header[4], header[5], header[18], header[19]});
}

std::string find_preloads_unreachable() {
    if (QUOR_TESTS_EMULATED) {
        return "this cross build's updater runs under user-mode emulation, which would take the driver "
               "stand-in and the fault-injection libraries into the emulator";
    }
    const std::string updater = updater_path();
    const std::string machine = elf_machine(updater);
    // An updater that cannot be read gives an empty machine and is not reported as foreign here.
    if (!machine.empty() && machine != elf_machine("/proc/self/exe")) {
        return "the updater under test (" + updater +
               ") is built for another machine and runs under user-mode emulation, which would take "
               "this machine's driver stand-in and fault-injection libraries into the emulator";
    }
    // An empty reason means that preloads can be used.
    return std::string();
}

// A case that needs a preload and gets here without skipping would fail with a riddle.
bool preloads_allowed(const board_options& options) {
    if (!options.core_device && options.preload.empty()) return true;
    const std::string why = preloads_unreachable();
    if (why.empty()) return true;
    ADD_FAILURE() << "this case needs the driver stand-in or a preload library and must start with "
                     "SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER(): "
                  << why;
    return false;
}

}  // namespace

board::board() : board(std::string()) {}

// A named board lies inside the test's own folder, which is the root of the unnamed one. Create
// the unnamed board first, since its constructor clears that folder with the named boards in it.
board::board(const std::string& name) : root_(name.empty() ? test_folder() : test_folder() + "/" + name) {
    make_fresh_folder(root_);
    make_fresh_folder(root_ + "/work");
    make_fresh_folder(root_ + "/tmp");
}

std::string board::work_path(const std::string& file) const { return root_ + "/work/" + file; }

std::string board::tmp_path(const std::string& file) const { return root_ + "/tmp/" + file; }

void board::set_flash1(const bytes& image) {
    EXPECT_TRUE(write_file(root_ + "/flash1.img", image)) << "cannot write " << root_ << "/flash1.img";
}

void board::set_flash2(const bytes& image) {
    EXPECT_TRUE(write_file(root_ + "/flash2.img", image)) << "cannot write " << root_ << "/flash2.img";
}

std::string board::write_packet(const std::string& file, const packet_plan& plan) {
    std::string path = work_path(file);
    EXPECT_TRUE(write_file(path, build_packet(plan))) << "cannot write " << path;
    return path;
}

board_run board::run(const board_options& options) {
    const std::string core_log = root_ + "/core.log";
    // Without this, a run that writes no driver log would return the records of the run before.
    // The flash images are left alone, so a second run starts from what the first one left.
    unlink(core_log.c_str());

    board_run result;
    // The updater is not started in this case; the caller gets a default result and the test is
    // already marked as failed.
    if (!preloads_allowed(options)) return result;
    result.exit_code = spawn_and_wait(board_command_line(root_, options), root_ + "/stdout", root_ + "/stderr");
    result.out = read_text(root_ + "/stdout");
    result.err = read_text(root_ + "/stderr");
    // Both the exit value and the message must match before the failure is blamed on the board.
    // The rest of the result is still filled in.
    if (result.exit_code == EXIT_BOARD_FAILED && result.err.find("quor_board: error:") != std::string::npos) {
        ADD_FAILURE() << "the simulated board could not be set up:\n" << result.err;
    }
    parse_core_log(read_if_present(core_log), &result.records, &result.bad_records);
    result.flash1 = read_if_present(root_ + "/flash1.img");
    result.flash2 = read_if_present(root_ + "/flash2.img");
    return result;
}

std::string preloads_unreachable() {
    // Worked out once per process, so a later change of QUOR_FWUPD does not alter the answer.
    static const std::string reason = find_preloads_unreachable();
    return reason;
}

std::string updater_path() {
    const char* chosen = getenv("QUOR_FWUPD");
    // A variable that is set but empty counts as not set.
    return chosen != nullptr && chosen[0] != '\0' ? chosen : QUOR_FWUPD_HOST;
}

// Erased flash reads as all ones.
bytes erased(size_t size) { return bytes(size, 0xFF); }

// The same seed gives the same bytes on each run, and a shorter pattern is the start of a longer
// one with that seed.
bytes pattern(size_t size, uint32_t seed) {
    bytes data(size);
    uint32_t state = seed ^ 0x9E3779B9u;
    // Seed 0x9E3779B9 cancels to 0 and lands here. From state 1 the three shifts give 0x2001,
    // 0x2001 and 0x42021, so the first byte is 0x00.
    if (state == 0) state = 1;  // the one state xorshift never leaves
    for (uint8_t& byte : data) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

// Appends to both lists without clearing them. A 600-byte log holds two whole records, at 0 and
// 260, and an 80-byte tail at 520 that goes to the bad ones.
void parse_core_log(const bytes& log, std::vector<std::string>* records, std::vector<std::string>* bad_records) {
    for (size_t at = 0; at < log.size(); at += TRACE_RECORD_SIZE) {
        if (log.size() - at < TRACE_RECORD_SIZE) {
            // A cut-off tail is kept whole, leading word included, whereas a bad record of full
            // size keeps only its text.
            bad_records->push_back(std::string(log.begin() + at, log.end()));
            break;
        }
        const uint8_t* record = log.data() + at;
        const char* text = reinterpret_cast<const char*>(record + TRACE_TEXT_OFFSET);
        size_t text_size = TRACE_RECORD_SIZE - TRACE_TEXT_OFFSET;
        size_t length = strnlen(text, text_size);
        bool word_zero = record[0] == 0 && record[1] == 0 && record[2] == 0 && record[3] == 0;
        // The text must end within its 256 bytes, so 255 characters is the longest good one. With
        // no terminator strnlen returns 256 and the record is bad.
        if (word_zero && length < text_size) {
            records->push_back(std::string(text, length));
        } else {
            bad_records->push_back(std::string(text, length));
        }
    }
}

std::string preload_library(const std::string& file) {
    std::string path = std::string(QUOR_SHIMS_DIR) + "/" + file;
    if (access(path.c_str(), R_OK) == 0) return path;
    // This does not stop the test; the caller gets an empty path and goes on.
    ADD_FAILURE() << "the preload library " << path << " is not built";
    return std::string();
}
