// Shared pieces of the reliability suites: the fault injection preload and what it reports,
// the error messages of a run's output, and the states a flash range may be left in.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "packet_builder.h"

namespace reliability {

constexpr uint32_t BLOCK = 65536;
constexpr uint32_t AREA1 = 0xF0100000u;
constexpr uint32_t AREA2 = 0xF0400000u;
constexpr const char* UPDATER_NAME = "quor_fwupd";
constexpr int EXIT_SIGNAL_BASE = 128;
constexpr int EXIT_FAILED_HAND_OVER = 255;

// The fault injection preload, built in the test tree's shims folder beside the suites.
inline std::string fault_library() { return preload_library("libquor_fault_inject.so"); }

inline std::string read_text(const std::string& path) {
    bytes data;
    if (!read_file(path, &data)) return std::string();
    return std::string(data.begin(), data.end());
}

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// One counted call of the preload's log: "<kind> <n> <what>".
struct counted_call {
    std::string kind;
    unsigned long index = 0;
    std::string what;
};

inline std::vector<counted_call> read_call_log(const std::string& path) {
    std::vector<counted_call> calls;
    for (const std::string& line : lines_of(read_text(path))) {
        size_t first = line.find(' ');
        size_t second = first == std::string::npos ? std::string::npos : line.find(' ', first + 1);
        if (second == std::string::npos) continue;
        counted_call call;
        call.kind = line.substr(0, first);
        call.index = std::stoul(line.substr(first + 1, second - first - 1));
        call.what = line.substr(second + 1);
        calls.push_back(call);
    }
    return calls;
}

// What the processes of a run held when they ended or handed over.
struct holdings {
    std::vector<std::string> descriptors;  // "fd <n> <file>"
    std::vector<std::string> buffers;      // "buffer <size>"
    std::vector<std::string> injected;     // "<kind> <n> <what>"
    int endings = 0;                       // "exit" and "execv" lines
};

inline holdings read_report(const std::string& path) {
    holdings h;
    for (const std::string& line : lines_of(read_text(path))) {
        if (line.compare(0, 3, "fd ") == 0) h.descriptors.push_back(line);
        if (line.compare(0, 7, "buffer ") == 0) h.buffers.push_back(line);
        if (line.compare(0, 9, "injected ") == 0) h.injected.push_back(line.substr(9));
        if (line == "exit" || line == "execv") ++h.endings;
    }
    return h;
}

inline void expect_nothing_left(const holdings& h, const std::string& context) {
    EXPECT_GE(h.endings, 1) << context << ": the run never reached its exit";
    for (const std::string& fd : h.descriptors) ADD_FAILURE() << context << ": descriptor left open: " << fd;
    for (const std::string& buffer : h.buffers) ADD_FAILURE() << context << ": block never freed: " << buffer;
}

// The error and warning messages of a run's output, without their "[fwu] " prefix: each
// runs from its "***E: " or "***W: " to the end of the line, or to the next message where
// it has no line end of its own.
inline std::vector<std::string> error_messages(const std::string& out) {
    std::vector<std::string> messages;
    size_t at = 0;
    while ((at = out.find("***", at)) != std::string::npos) {
        if (out.compare(at, 6, "***E: ") != 0 && out.compare(at, 6, "***W: ") != 0) {
            at += 3;
            continue;
        }
        size_t end = out.size();
        for (const char* stop : {"\n", "[fwu] ", "***", "\b"}) {
            size_t found = out.find(stop, at + 6);
            if (found != std::string::npos && found < end) end = found;
        }
        messages.push_back(out.substr(at, end - at));
        at = end;
    }
    return messages;
}

// The messages of `faulted` that `baseline` does not have (as multisets, in faulted's order).
inline std::vector<std::string> new_messages(const std::string& faulted, const std::string& baseline) {
    std::vector<std::string> left = error_messages(baseline);
    std::vector<std::string> fresh;
    for (const std::string& message : error_messages(faulted)) {
        auto known = std::find(left.begin(), left.end(), message);
        if (known != left.end()) {
            left.erase(known);
        } else {
            fresh.push_back(message);
        }
    }
    return fresh;
}

inline bool sanitizer_report(const std::string& err) {
    return err.find("Sanitizer") != std::string::npos || err.find("runtime error") != std::string::npos;
}

// The exit value that the final stage reports for a status, before the shell's eight bits.
inline int reported_exit(int status) {
    switch (status) {
        case 0: return 0;
        case 3: return 4;
        case 9: return 3;
        case 10: return 1;
        case 14: return 2;
        default: return status + 256;
    }
}

// A component's flash range and what it is to hold once programmed.
struct flash_range {
    uint32_t flash = 0;
    bytes image;          // the new image; empty for an erase
    uint32_t length = 0;  // bytes of the range
    bool erase() const { return image.empty(); }
};

inline bytes& image_of(bytes* flash1, bytes* flash2, uint32_t flash) { return flash < AREA2 ? *flash1 : *flash2; }
inline size_t offset_of(uint32_t flash) { return flash - (flash < AREA2 ? AREA1 : AREA2); }

// Flash contents that tell every byte apart from erased flash and from the new data.
struct flash_pair {
    bytes flash1;
    bytes flash2;
};

inline flash_pair distinct_flash() { return {pattern(FLASH1_SIZE, 101), pattern(FLASH2_SIZE, 202)}; }

inline flash_pair programmed(flash_pair images, const std::vector<flash_range>& ranges) {
    for (const flash_range& r : ranges) {
        bytes& image = image_of(&images.flash1, &images.flash2, r.flash);
        bytes content = r.erase() ? erased(r.length) : r.image;
        std::copy(content.begin(), content.end(), image.begin() + long(offset_of(r.flash)));
    }
    return images;
}

enum class range_state { untouched, first_block_erased, new_image, erased_in_part, erased_whole, broken };

inline const char* state_name(range_state s) {
    switch (s) {
        case range_state::untouched: return "untouched";
        case range_state::first_block_erased: return "first block erased";
        case range_state::new_image: return "new image";
        case range_state::erased_in_part: return "erased in part";
        case range_state::erased_whole: return "erased whole";
        default: return "broken";
    }
}

// An image range may hold its old contents, start with 64 KiB of 0xFF (whatever follows),
// or hold the whole new image; an erase range is erased up to some byte and old after it.
inline range_state state_of(const flash_range& r, const bytes& before, const bytes& after) {
    size_t at = offset_of(r.flash);
    auto old_begin = before.begin() + long(at);
    auto now_begin = after.begin() + long(at);
    if (std::equal(now_begin, now_begin + r.length, old_begin)) return range_state::untouched;
    if (r.erase()) {
        size_t cleared = 0;
        while (cleared < r.length && now_begin[long(cleared)] == 0xFF) ++cleared;
        if (cleared == r.length) return range_state::erased_whole;
        return std::equal(now_begin + long(cleared), now_begin + r.length, old_begin + long(cleared))
                   ? range_state::erased_in_part
                   : range_state::broken;
    }
    if (std::equal(now_begin, now_begin + r.length, r.image.begin())) return range_state::new_image;
    uint32_t first = r.length < BLOCK ? r.length : BLOCK;
    if (std::all_of(now_begin, now_begin + first, [](uint8_t b) { return b == 0xFF; })) {
        return range_state::first_block_erased;
    }
    return range_state::broken;
}

inline bool inside_any(const std::vector<flash_range>& ranges, const bytes* area, const flash_pair& images,
                       size_t offset) {
    for (const flash_range& r : ranges) {
        const bytes* own = r.flash < AREA2 ? &images.flash1 : &images.flash2;
        if (own == area && offset >= offset_of(r.flash) && offset < offset_of(r.flash) + r.length) return true;
    }
    return false;
}

// Flash outside every component's range is as it was before the run.
inline testing::AssertionResult untouched_outside(const std::vector<flash_range>& ranges, const flash_pair& before,
                                                  const board_run& run) {
    const bytes* now[] = {&run.flash1, &run.flash2};
    const bytes* old[] = {&before.flash1, &before.flash2};
    for (int area = 0; area < 2; ++area) {
        if (now[area]->size() != old[area]->size()) {
            return testing::AssertionFailure() << "flash area " << area + 1 << " has " << now[area]->size()
                                               << " bytes";
        }
        for (size_t i = 0; i < old[area]->size(); ++i) {
            if ((*now[area])[i] == (*old[area])[i] || inside_any(ranges, old[area], before, i)) continue;
            return testing::AssertionFailure() << "flash area " << area + 1 << " changed at offset 0x" << std::hex
                                               << i << ", outside every component's range";
        }
    }
    return testing::AssertionSuccess();
}

// Every range is in one of the states a run may leave it in.
inline testing::AssertionResult ranges_consistent(const std::vector<flash_range>& ranges, const flash_pair& before,
                                                  const board_run& run) {
    for (const flash_range& r : ranges) {
        const bytes& old = r.flash < AREA2 ? before.flash1 : before.flash2;
        const bytes& now = r.flash < AREA2 ? run.flash1 : run.flash2;
        if (now.size() != old.size()) return testing::AssertionFailure() << "a flash image changed its size";
        if (state_of(r, old, now) == range_state::broken) {
            return testing::AssertionFailure() << "the range at 0x" << std::hex << r.flash
                                               << " is neither untouched, nor starts erased, nor holds the new "
                                                  "image";
        }
    }
    return testing::AssertionSuccess();
}

// A failure stops the component it meets and nothing else: either the run ended before any
// component (every range untouched) or at most one range is short of its programmed state.
inline testing::AssertionResult one_component_at_most_unfinished(const std::vector<flash_range>& ranges,
                                                                 const flash_pair& before, const board_run& run) {
    size_t untouched = 0, unfinished = 0;
    for (const flash_range& r : ranges) {
        const bytes& old = r.flash < AREA2 ? before.flash1 : before.flash2;
        const bytes& now = r.flash < AREA2 ? run.flash1 : run.flash2;
        range_state state = state_of(r, old, now);
        if (state == range_state::untouched) ++untouched;
        if (state != range_state::new_image && state != range_state::erased_whole) ++unfinished;
    }
    if (untouched == ranges.size() || unfinished <= 1) return testing::AssertionSuccess();
    return testing::AssertionFailure() << unfinished << " of " << ranges.size()
                                       << " components are not programmed, though the run reached them";
}

// Removes a case's board folder once the case passed: the flash images are 7 MiB a board.
inline void drop_board_folder(const board& b) {
    if (testing::Test::HasFailure()) return;
    std::error_code ignored;
    std::filesystem::remove_all(b.root(), ignored);
}

}  // namespace reliability
