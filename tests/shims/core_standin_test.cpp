// The core-driver stand-in on the simulated board: what a client of /dev/quor_core gets
// back, and what lands in the record log.
#include <gtest/gtest.h>

#include <string>

#include "board.h"

namespace {

TEST(core_standin, answers_the_trace_request_alone) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    board b;
    board_options options;
    options.updater = QUOR_CORE_PROBE;
    options.core_device = true;
    board_run run = b.run(options);
    // The three trace lines all give 0, so a bad record can't be told from a good one here; only
    // the record logs below separate them.
    EXPECT_EQ(run.out,
              "open ok\n"
              "trace 0\n"
              "nonzero word 0\n"
              "unterminated 0\n"
              "other request -1 Inappropriate ioctl for device\n"
              "read-only open -1 No such file or directory\n"
              "close 0\n"
              "trace after close -1 Bad file descriptor\n");
    EXPECT_EQ(run.exit_code, 0);
    // The probe also sends "lost\n" after its close; that call fails, so the text must not turn up
    // here.
    EXPECT_EQ(run.records, std::vector<std::string>{"first\n"});
    // "bad word" went out with word 7 instead of 0, and the 256 x's fill the text field with no
    // terminating NUL.
    EXPECT_EQ(run.bad_records, (std::vector<std::string>{"bad word", std::string(256, 'x')}));
}

TEST(core_standin, absent_without_the_option) {
    board b;
    board_options options;
    options.updater = QUOR_CORE_PROBE;
    board_run run = b.run(options);
    // The probe carries on with descriptor -1 after a failed open, so only its first line is
    // compared. With no newline in the output, npos + 1 wraps to 0 and the empty string fails the
    // match.
    EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), "open No such file or directory\n");
    EXPECT_TRUE(run.records.empty());
}

}  // namespace
