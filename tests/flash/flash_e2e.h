// Shared pieces of the flash end-to-end suites: the updater's fixed texts around a run, the
// output of the two component handlers, flash images with a range replaced, and the log of
// the flash fault preload.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "board.h"

namespace flash_e2e {

constexpr uint32_t BLOCK = 65536;
constexpr uint32_t AREA1 = 0xF0100000u;
constexpr uint32_t AREA2 = 0xF0400000u;
constexpr uint32_t AREA_END = 0xF0800000u;
constexpr const char* UPDATER_NAME = "quor_fwupd";

// Start-up and closing texts of a run without the core device, under UPDATER_NAME.
inline std::string run_text(const std::string& packet, const std::string& body, int status) {
    std::string text = "[fwu] ***E: opening device /dev/quor_core, 2\n";
    text += "[fwu] using packet file: '" + packet + "'\n";
    text += body;
    int exit_value;
    switch (status) {
        case 0: exit_value = 0; break;
        case 3: exit_value = 4; break;
        case 10: exit_value = 1; break;
        case 14: exit_value = 2; break;
        default:
            text += "[fwu] ***E: unexpected return code " + std::to_string(status) + "\n";
            exit_value = status + 256;
    }
    text += "[fwu] '" + std::string(UPDATER_NAME) + "' returning " + std::to_string(exit_value) + " to shell\n";
    return text;
}

inline int shell_exit(int status) {
    switch (status) {
        case 0: return 0;
        case 3: return 4;
        case 10: return 1;
        case 14: return 2;
        default: return (status + 256) & 0xFF;
    }
}

inline std::string display(unsigned percent) {
    char text[16];
    snprintf(text, sizeof text, "\b\b\b\b%3u%%", percent);
    return text;
}

inline std::string hex32(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", value);
    return text;
}

// The displays after each block of a range of `length` bytes whose first `done` bytes count
// as finished from the start.
inline std::string displays(uint32_t length, uint32_t done) {
    std::string text;
    while (done < length) {
        done += length - done < BLOCK ? length - done : BLOCK;
        text += display(unsigned(uint64_t(done) * 100 / length));
    }
    return text;
}

inline std::string record_heading(const std::string& tag, int32_t len, uint32_t position) {
    return "[fwu] handling record '" + tag + "': " + std::to_string(len) + " @ " + hex32(position) + "\n";
}

// What the image handler writes for a component that is programmed completely.
inline std::string record_text(const std::string& tag, uint32_t len, uint32_t position) {
    return record_heading(tag, int32_t(len), position) + "     erasing first block... done\n" +
           "     writing all, but first:    " + displays(len, len < BLOCK ? len : BLOCK) +
           " done\n     writing first block... done\n";
}

inline const std::string ERAS_HEADING = "[fwu] handling eras record:     ";

inline std::string eras_text(uint32_t len) { return ERAS_HEADING + displays(len, 0) + "\n"; }

// A packet whose directory starts with the "uart" entry that every directory needs,
// followed by the given components.
inline packet_plan packet_of(std::vector<component_plan> components) {
    packet_plan plan;
    plan.components.push_back(make_component("uart", bytes{'u', 'a', 'r', 't'}));
    plan.components.insert(plan.components.end(), components.begin(), components.end());
    return plan;
}

// File position of the payload of plan.components[index].
inline uint32_t position_of(const packet_plan& plan, size_t index) {
    packet_layout layout = layout_packet(plan);
    return layout.mh_offset + layout.offs.at(index);
}

struct flash_pair {
    bytes flash1;
    bytes flash2;
};

// Flash contents that tell every byte apart from erased flash and from the new data.
inline flash_pair distinct_flash(board* b) {
    flash_pair images{pattern(FLASH1_SIZE, 101), pattern(FLASH2_SIZE, 202)};
    b->set_flash1(images.flash1);
    b->set_flash2(images.flash2);
    return images;
}

// Puts `data` where flash address `flash` lives in the expected images.
inline void place(flash_pair* images, uint32_t flash, const bytes& data) {
    bytes& image = flash < AREA2 ? images->flash1 : images->flash2;
    size_t offset = flash - (flash < AREA2 ? AREA1 : AREA2);
    ASSERT_LE(offset + data.size(), image.size());
    std::copy(data.begin(), data.end(), image.begin() + offset);
}

// Compares a whole image and names the first differing offset and how many bytes differ,
// instead of printing megabytes.
inline testing::AssertionResult same_image(const char* actual_expr, const char* expected_expr, const bytes& actual,
                                           const bytes& expected) {
    if (actual == expected) return testing::AssertionSuccess();
    if (actual.size() != expected.size()) {
        return testing::AssertionFailure() << actual_expr << " has " << actual.size() << " bytes, "
                                           << expected_expr << " " << expected.size();
    }
    size_t first = 0, last = 0, count = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i]) continue;
        if (count++ == 0) first = i;
        last = i;
    }
    char where[160];
    snprintf(where, sizeof where, "%zu bytes differ from offset 0x%zx to 0x%zx; at 0x%zx 0x%02x, expected 0x%02x",
             count, first, last, first, actual[first], expected[first]);
    return testing::AssertionFailure() << actual_expr << " vs " << expected_expr << ": " << where;
}

// Both images after the run; and nothing on standard error, where the board's warnings and
// the sanitizers' reports go.
inline void expect_flash(const board_run& run, const flash_pair& expected) {
    EXPECT_PRED_FORMAT2(same_image, run.flash1, expected.flash1);
    EXPECT_PRED_FORMAT2(same_image, run.flash2, expected.flash2);
    EXPECT_EQ(run.err, "");
}

inline board_options exec_all(const std::string& packet) {
    board_options options;
    options.argv0 = UPDATER_NAME;
    options.args = {"-exec_all", packet};
    return options;
}

inline bytes slice(const bytes& data, size_t from, size_t length) {
    return bytes(data.begin() + long(from), data.begin() + long(from + length));
}


// The flash fault preload (target quor_flash_fault).
inline std::string fault_library() { return preload_library("libquor_flash_fault.so"); }

// One event of the preload's log: a flash write or read, or a flush of standard output.
struct flash_event {
    std::string kind;    // "write", "read" or "flush"
    std::string device;  // for write and read
    uint32_t offset = 0;
    uint32_t asked = 0;
    long result = 0;
    std::string flushed;  // for flush: the bytes it passed on
};

inline std::vector<flash_event> read_flash_log(const std::string& path) {
    std::vector<flash_event> events;
    bytes raw;
    if (!read_file(path, &raw)) return events;
    std::string text(raw.begin(), raw.end());
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        flash_event event;
        if (line.compare(0, 6, "flush ") == 0) {
            event.kind = "flush";
            for (size_t i = 6; i + 1 < line.size(); i += 2) {
                event.flushed += char(std::stoi(line.substr(i, 2), nullptr, 16));
            }
        } else {
            char kind[16], device[64];
            unsigned offset = 0, asked = 0;
            long result = 0;
            if (sscanf(line.c_str(), "%15s %63s %x %u %ld", kind, device, &offset, &asked, &result) != 5) continue;
            event.kind = kind;
            event.device = device;
            event.offset = offset;
            event.asked = asked;
            event.result = result;
        }
        events.push_back(event);
    }
    return events;
}

}  // namespace flash_e2e
