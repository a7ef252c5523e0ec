// Argument files as a recipe keeps them: what "@FILE" stands for, and the files it refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "builder_test_support.h"
#include "response_files.h"

namespace {

using args = std::vector<std::string>;

// Keeps the result and the error text of the latest expansion, so that a failed check can print
// the reason.
class response_files : public testing::Test {
protected:
    // Returns the path for use after an "@"; a failed write is reported but does not stop the
    // test.
    std::string file_with(const std::string& name, const std::string& text) {
        std::string path = scratch_path(name);
        EXPECT_TRUE(write_file(path, bytes(text.begin(), text.end()))) << path;
        return path;
    }
    // Clears both first, because expand_response_files appends to its output and leaves the error
    // text alone on success.
    bool expand(const args& in) {
        out_.clear();
        error_.clear();
        return expand_response_files(in, &out_, &error_);
    }
    args out_;
    std::string error_;
};

// The inner file is named in mid-recipe, so its argument must land between "3.01" and
// "--vers=3.01a". The recipe also covers a "\r\n" ending, an indented comment and a last line
// without a newline.
TEST_F(response_files, a_file_stands_for_its_lines_without_comments_or_blanks) {
    std::string inner = file_with("inner.args", "--erase=0xF0700000:0x20000\n");
    std::string recipe = file_with("recipe.args",
                                   "# product X, release 3.01\n"
                                   "-o\n"
                                   "  update.pTFT  \r\n"
                                   "\n"
                                   "--packet-version\n"
                                   "3.01\n"
                                   "@" + inner + "\n"
                                   "   # indented comment\n"
                                   "--vers=3.01a");
    ASSERT_TRUE(expand({"--hardware", "01:02:03:04", "@" + recipe, "--no-uart"})) << error_;
    EXPECT_EQ(out_, (args{"--hardware", "01:02:03:04", "-o", "update.pTFT", "--packet-version", "3.01",
                          "--erase=0xF0700000:0x20000", "--vers=3.01a", "--no-uart"}));
}

// The recipe exists and would give "-exec_all", so its unchanged "@" form shows that "--" stopped
// the expansion.
TEST_F(response_files, words_that_are_no_file_reference_pass_as_they_stand) {
    std::string recipe = file_with("after.args", "-exec_all\n");
    ASSERT_TRUE(expand({"@", "./@name.bin", "--check", "p.pTFT", "--", "@" + recipe})) << error_;
    EXPECT_EQ(out_, (args{"@", "./@name.bin", "--check", "p.pTFT", "--", "@" + recipe}));
}

// The loop file names itself: it is read at depths 0 to 15 and refused at 16, before another read.
TEST_F(response_files, a_missing_file_or_a_loop_is_refused_with_its_reason) {
    EXPECT_FALSE(expand({"@" + scratch_path("none.args")}));
    EXPECT_NE(error_.find("cannot read"), std::string::npos) << error_;

    std::string loop = scratch_path("loop.args");
    file_with("loop.args", "@" + loop + "\n");
    EXPECT_FALSE(expand({"@" + loop}));
    EXPECT_NE(error_.find("nest more than 16 deep"), std::string::npos) << error_;
}

}  // namespace
