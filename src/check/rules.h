// The rules by which a board maker's build refuses a packet before it acts on it, as pure
// functions of the packet's decoded fields and the options: the updater's check applies
// them, and a tool that predicts such an updater asks the same functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "flash/flash.h"
#include "flash/selection.h"
#include "lz/lz77_format.h"
#include "options.h"
#include "packet/packet.h"
#include "status.h"

// The four hardware bytes of a header, in file order.
constexpr int HARDWARE_ID_SIZE = 4;
struct hardware_id {
    uint8_t bytes[HARDWARE_ID_SIZE];
};

// A board takes only the packets built for one of its hardware identities.
inline bool hardware_accepted(const uint8_t* hardware, const hardware_id* accepted, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (memcmp(hardware, accepted[i].bytes, HARDWARE_ID_SIZE) == 0) return true;
    }
    return false;
}

// The payloads that a run writes: the images that the options select, and the updater that
// it stages (staged_updater, null when the run stages none). A check-first build reads each
// of them whole and checks it before it acts, and writes them from what it read.
inline bool payload_written_by_run(const mh_entry* entry, const mh_entry* staged_updater,
                                   const fwupd_options* options) {
    if (is_image_tag(entry->tag)) return is_selected(entry, options);
    return entry == staged_updater;
}

// The handlers read a payload as one item of len bytes, which an empty payload never is: a
// check-first build refuses a payload that the run writes and whose len is 0 as unreadable.
inline bool written_payload_empty(const mh_entry* entry, const mh_entry* staged_updater,
                                  const fwupd_options* options) {
    return entry->len == 0 && payload_written_by_run(entry, staged_updater, options);
}

// The entries whose flash range the run writes: the selected images and erase ranges.
inline bool flash_written_by_run(const mh_entry* entry, const fwupd_options* options) {
    return (is_image_tag(entry->tag) || is_erase_tag(entry->tag)) && is_selected(entry, options);
}

// Every such range must lie inside one flash area; a negative len stands for 2 GiB or more.
inline bool flash_range_fits(const mh_entry* entry) {
    mtd_target target;
    return find_flash_target(entry->flash, uint32_t(entry->len), &target);
}

// With -version= given, a check-first build applies the gate to every packet: one that
// carries no "vers" record cannot show that it is newer than the firmware.
inline bool gate_misses_its_record(const fwupd_options* options, const mh_entry* vers) {
    return options->min_version != nullptr && vers == nullptr;
}

// An area shorter than its magic would have the expander read past its end, into bytes that
// no signature binds; the signed build refuses to expand one. A kvt_fs_len of 2 GiB or more
// is no shorter.
inline bool kvt_area_holds_magic(const kvt_header& header) {
    return header.kvt_fs_offset == 0 || uint32_t(header.kvt_fs_len) >= sizeof KVT_FS_MAGIC;
}

// The signed build refuses to expand an area that cannot hold its magic; expands_area: the
// run writes the area's image (-kvt=).
inline bool area_refused(bool expands_area, const kvt_header& header) {
    return expands_area && !kvt_area_holds_magic(header);
}

// A run stages the directory's first "fwup" unless it is the staged copy itself.
inline bool stages_updater(bool has_fwup, bool is_staged_copy) { return has_fwup && !is_staged_copy; }

// The steps of a board maker's check before acting, in the order the updater takes them.
// The header comes first: a header that the reader refused names no hardware and leaves
// nothing to check against, so the packet is refused whole with the reader's status. The
// signature comes first among the rest: until it holds, nothing in the packet means anything.
enum class check_step { header, hardware, signature, area, flash_ranges, version, empty_payloads, written_payloads };
constexpr check_step CHECK_STEPS[] = {check_step::header,       check_step::hardware,       check_step::signature,
                                      check_step::area,         check_step::flash_ranges,   check_step::version,
                                      check_step::empty_payloads, check_step::written_payloads};
constexpr size_t CHECK_STEP_COUNT = sizeof CHECK_STEPS / sizeof CHECK_STEPS[0];
// A build with a hardware list and no check before acting takes the first two steps alone.
constexpr size_t HARDWARE_LIST_STEP_COUNT = 2;

// Takes the first count steps in their order, run_step(step) returning each one's status: the
// first refusal ends the check with its status.
template <typename Run_step>
int walk_check_steps(size_t count, Run_step run_step) {
    for (size_t at = 0; at < count; ++at) {
        int status = run_step(CHECK_STEPS[at]);
        if (status != ST_OK) return status;
    }
    return ST_OK;
}
