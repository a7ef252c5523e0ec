// End-to-end test support: runs the real quor_fwupd on the simulated board (private mount
// namespace; test-owned flash images seen as /dev/mtdblock1 and /dev/mtdblock2; a private
// /tmp) through the board command tools/board/quor_board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "packet_builder.h"

constexpr uint32_t FLASH1_SIZE = 3u * 1024 * 1024;
constexpr uint32_t FLASH2_SIZE = 4u * 1024 * 1024;

struct board_options {
    std::vector<std::string> args;       // the updater's arguments after its name
    std::string argv0;                   // name it is started under; empty: the updater's path
    std::string updater;                 // empty: the binary under test (see updater_path())
    bool core_device = false;            // install the driver stand-in for /dev/quor_core
    bool flash1 = true;                  // false: /dev/mtdblock1 is missing
    bool flash2 = true;
    bool loop_devices = false;           // bind loop devices of exactly 3 and 4 MiB instead of files
    std::vector<std::string> preload;    // further preload libraries (fault injection)
    std::vector<std::string> env;        // further NAME=value settings for the updater
    bool tmp_readonly = false;           // the board's /tmp is mounted read-only
    bool stdin_closed = false;           // the updater starts without standard input
};

struct board_run {
    int exit_code = -1;                  // as a shell sees it, 0 to 255; 128 + n after signal n
    std::string out;                     // standard output (the staged updater's included)
    std::vector<std::string> records;    // texts of the records the stand-in received, in order
    std::vector<std::string> bad_records;  // records whose first word was not 0 or had no NUL
    bytes flash1;                        // the images after the run
    bytes flash2;
    std::string err;                     // standard error (the board's own messages, sanitizers)
};

// The board's processes inherit the test's file-creation mask; a guard sets it for a run.
class umask_guard {
public:
    explicit umask_guard(mode_t mask) : saved_(umask(mask)) {}
    ~umask_guard() { umask(saved_); }

private:
    mode_t saved_;
};

// One test's board: a fresh folder under the build tree holding the flash images, the
// folder seen as /tmp, and the working folder where packets are written.
class board {
public:
    // The folder is <scratch>/<test program>/<test suite>/<test>/<name>, so boards of
    // tests running in parallel never meet; the default board of a test has no <name>.
    board();
    explicit board(const std::string& name);
    std::string work_path(const std::string& file) const;  // a path in the working folder
    std::string tmp_path(const std::string& file) const;   // where the board's /tmp/<file> lives
    void set_flash1(const bytes& image);                    // default: 3 MiB of 0xFF
    void set_flash2(const bytes& image);                    // default: 4 MiB of 0xFF
    std::string write_packet(const std::string& file, const packet_plan& plan);  // returns work_path(file)
    board_run run(const board_options& options);
    const std::string& root() const { return root_; }

private:
    std::string root_;
};

// The updater binary under test: $QUOR_FWUPD when set (a cross-built one), else the host build.
std::string updater_path();

// Why the driver stand-in and the fault-injection libraries cannot reach the updater under
// test, or an empty text when they can. They are preloaded by the dynamic loader of the build's
// own machine; under user-mode emulation they would load into the emulator instead.
std::string preloads_unreachable();

// The first statement of a case that needs them: it skips, saying why, where they cannot reach
// the updater.
#define SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER()                          \
    do {                                                                  \
        const std::string preloads_unreachable_reason = preloads_unreachable(); \
        if (!preloads_unreachable_reason.empty()) GTEST_SKIP() << preloads_unreachable_reason; \
    } while (0)

// A preload library of the test tree's shims folder (libquor_flash_fault.so,
// libquor_fault_inject.so); the test fails when it is not built.
std::string preload_library(const std::string& file);
bytes erased(size_t size);                                  // size bytes of 0xFF
bytes pattern(size_t size, uint32_t seed);                  // deterministic pseudo-random bytes

// The decoded records of a stand-in's log: 260 bytes each, first word 0, NUL-terminated text.
void parse_core_log(const bytes& log, std::vector<std::string>* records,
                    std::vector<std::string>* bad_records);
