#include "build_refusals.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "elf_identity.h"
#include "lz/lz77_format.h"
#include "main/version_gate.h"
#include "packet/tags.h"
#include "packet_check.h"
#include "sign_placement.h"

namespace {

// The record's text as the version gate reads it: its first bytes, up to a NUL.
std::string gate_text(const bytes& record) {
    if (record.empty()) return "";
    const char* start = reinterpret_cast<const char*>(record.data());
    return std::string(start, strnlen(start, version_read_length(int32_t(record.size()))));
}

std::string version_record_fault(const bytes& record) {
    if (record.size() > VERSION_RECORD_MAX) {
        return "the text has " + std::to_string(record.size()) + " bytes, and the version gate reads only the first " +
               std::to_string(VERSION_RECORD_MAX);
    }
    if (gate_text(record).empty())
        return "the text is empty as the version gate reads it, and the gate refuses the packet whatever version it is given";
    return "";
}

// The board hands its whole run over to this program, so it must be one the board can start.
std::string updater_fault(const bytes& program, std::string* warning) {
    elf_identity elf = read_elf_identity(program.data(), program.size());
    if (!elf.is_elf || !elf.is_program)
        return "the file is no ELF executable, and the board would hand its whole run over to it";
    if (!runs_on_the_board(elf))
        *warning = "an ELF executable for " + elf_machine_text(elf) + ", not for the board's 32-bit little-endian ARM";
    return "";
}

// A version that the record passes the gate against: its text with the first byte that can
// go lower lowered by one and cut after it. The record is returned as it is when no byte can,
// and the check then says that the gate refuses it.
std::string version_just_below(const bytes& record) {
    std::string text = gate_text(record);
    for (size_t i = 0; i < text.size(); ++i) {
        if (uint8_t(text[i]) > 1) return text.substr(0, i) + char(text[i] - 1);
    }
    return text;
}

const component_plan* first_with_tag(const packet_plan& plan, const char* tag) {
    for (const component_plan& c : plan.components) {
        if (tag_equals(c.tag.data(), tag)) return &c;
    }
    return nullptr;
}

}  // namespace

std::string component_fault(const component_plan& c, std::string* warning) {
    const char* tag = c.tag.data();
    if (is_image_tag(tag) && c.payload.empty()) return "the file is empty, and the board refuses an image of length 0";
    if (tag_equals(tag, TAG_VERS)) return version_record_fault(c.payload);
    if (tag_equals(tag, TAG_FWUP)) return updater_fault(c.payload, warning);
    return "";
}

std::string kvt_fs_area_fault(const bytes& area, bool allow_bad_sum) {
    if (area.size() < sizeof KVT_FS_MAGIC || memcmp(area.data(), KVT_FS_MAGIC, sizeof KVT_FS_MAGIC) != 0)
        return "the area does not start with \"LZ77\", and the board refuses it";
    // The area alone in a packet, expanded by the check as -kvt= expands it on the board.
    packet_plan alone;
    alone.kvt_fs = area;
    alone.with_directory = false;
    packet_check check = check_packet(build_packet(alone), parse_updater_options({std::string("-kvt=") + KVT_PROBE_PATH}));
    for (const finding& f : check.findings) {
        if (f.level == finding_level::note) continue;
        if (f.level == finding_level::error && allow_bad_sum) continue;
        return f.text + (f.level == finding_level::error ? " (--allow-bad-sum keeps it for a broken packet)" : "");
    }
    if (!allow_bad_sum && shell_exit_value(check) != 0)
        return "a run of -kvt= on it ends with exit value " + std::to_string(shell_exit_value(check));
    return "";
}

std::string signing_fault(const packet_plan& plan) {
    uint32_t offset = plan.kvt_fs_offset.value_or(layout_packet(plan).kvt_fs_offset);
    return kvt_fs_signing_fault(offset, plan.kvt_fs_len.value_or(uint32_t(plan.kvt_fs.size())));
}

std::vector<std::string> implied_updater_args(const packet_plan& plan) {
    const component_plan* vers = first_with_tag(plan, TAG_VERS);
    return implied_updater_args(!plan.kvt_fs.empty(), vers != nullptr ? &vers->payload : nullptr);
}

std::vector<std::string> implied_updater_args(bool has_kvt_fs, const bytes* vers_record) {
    std::vector<std::string> args = {"-exec_all"};
    if (has_kvt_fs) args.push_back(std::string("-kvt=") + KVT_PROBE_PATH);
    if (vers_record != nullptr) args.push_back("-version=" + version_just_below(*vers_record));
    return args;
}

std::vector<std::string> implied_updater_args(const bytes& packet) {
    if (packet.size() < size_t(KVT_HEADER_SIZE)) return implied_updater_args(false, nullptr);
    bool has_kvt_fs = read_le32(packet.data() + HEADER_AT_KVT_FS_OFFSET) != 0;
    directory_view view;
    if (!read_directory(packet, &view)) return implied_updater_args(has_kvt_fs, nullptr);
    for (uint32_t i = 0; i < view.count; ++i) {
        const uint8_t* e = packet.data() + view.mh_offset + uint64_t(i) * MH_ENTRY_SIZE;
        if (!tag_equals(reinterpret_cast<const char*>(e), TAG_VERS)) continue;
        // The gate reads what the file holds of the record; the check says so when that is nothing.
        uint64_t at = uint32_t(view.mh_offset + read_le32(e + ENTRY_AT_OFFS));
        uint64_t end = std::min<uint64_t>(at + read_le32(e + ENTRY_AT_LEN), packet.size());
        bytes record(packet.begin() + std::ptrdiff_t(std::min<uint64_t>(at, end)), packet.begin() + std::ptrdiff_t(end));
        return implied_updater_args(has_kvt_fs, &record);
    }
    return implied_updater_args(has_kvt_fs, nullptr);
}

board_verdict board_verdict_on(const bytes& packet, const packet_plan& plan) {
    return board_verdict_on(packet, implied_updater_args(plan));
}

board_verdict board_verdict_on(const bytes& packet) { return board_verdict_on(packet, implied_updater_args(packet)); }

board_verdict board_verdict_on(const bytes& packet, const std::vector<std::string>& updater_args) {
    board_verdict verdict;
    verdict.updater_args = updater_args;
    packet_check check = check_packet(packet, parse_updater_options(verdict.updater_args));
    verdict.takes_it = check_verdict(check) == 0;
    verdict.exit_value = shell_exit_value(check);
    for (const finding& f : check.findings) {
        if (f.level == finding_level::error) verdict.errors.push_back(f.text);
    }
    return verdict;
}
