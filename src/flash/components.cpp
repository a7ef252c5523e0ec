#include "flash/components.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "build_hooks.h"
#include "flash/flash.h"
#include "flash/selection.h"
#include "heap_buffer.h"
#include "md5/md5.h"
#include "options.h"
#include "status.h"
#include "trace/trace.h"

namespace {

constexpr uint8_t ERASED_BYTE = 0xFF;
constexpr uint32_t PERCENT = 100;

using fill_block = std::array<uint8_t, FLASH_BLOCK_SIZE>;

uint32_t smaller(uint32_t a, uint32_t b) { return a < b ? a : b; }

// Share of a range that is no longer waiting, truncated. A range that flash_target accepts
// is at most 4 MiB long, so the product stays inside 32 bits.
void show_progress(uint32_t length, uint32_t remaining) {
    debug_trace("\b\b\b\b%3d%%", int((length - remaining) * PERCENT / length));
    fflush(stdout);
}

int read_payload(const mh_entry* entry, uint8_t* payload) {
    errno = 0;
    if (seek_packet(payload_position(entry)) < 0) {
        debug_trace("[fwu] ***E: cannot seek to record, errno=%d\n", errno);
        return ST_BAD_PACKET;
    }
    // One item of len bytes: a short payload reads no item at all, and so does a len of 0.
    size_t items = fread(payload, size_t(uint32_t(entry->len)), 1, g_fin);
    if (items != 1) {
        debug_trace("[fwu] ***E: cannot read record(%d), errno=%d\n", int(items), errno);
        return ST_BAD_PACKET;
    }
    // The medium may answer this read otherwise than the one the signature was checked on.
    if (check_signed_payload(entry, payload) != ST_OK) return ST_BAD_PACKET;
    if (!md5_digest_equals(payload, uint32_t(entry->len), entry->md5sum)) {
        debug_trace("[fwu] ***E: md5sum mismatch\n");
        return ST_BAD_PACKET;
    }
    return ST_OK;
}

// The first block of the range is erased before anything else is written and receives its
// new data only after every other block is written and verified: until then a power loss
// leaves a range that starts with erased flash, never a mix of old and new images that
// would look bootable. A component shorter than a block has a first block of its own
// length, so nothing past the component's range is touched.
int clear_first_block(const mtd_target& target, uint32_t first_length) {
    debug_trace("     erasing first block...");
    fflush(stdout);
    fill_block erased;
    erased.fill(ERASED_BYTE);
    int status = mtd_block_write(target.device, target.offset, erased.data(), first_length);
    if (status == ST_OK) status = mtd_block_compare(target.device, target.offset, erased.data(), first_length);
    if (status != ST_OK) return status;
    debug_trace(" done\n");
    fflush(stdout);
    return ST_OK;
}

int write_all_but_first(const mtd_target& target, const uint8_t* payload, uint32_t length) {
    debug_trace("     writing all, but first:    ");
    fflush(stdout);
    uint32_t remaining = length > FLASH_BLOCK_SIZE ? length - FLASH_BLOCK_SIZE : 0;
    uint32_t position = FLASH_BLOCK_SIZE;
    while (remaining > 0) {
        uint32_t block = smaller(remaining, FLASH_BLOCK_SIZE);
        int status = mtd_block_write_verify(target.device, target.offset + int32_t(position), payload + position, block);
        if (status != ST_OK) return status;
        remaining -= block;
        position += block;
        show_progress(length, remaining);
    }
    return ST_OK;
}

int write_first_block(const mtd_target& target, const uint8_t* payload, uint32_t first_length) {
    debug_trace(" done\n     writing first block...");
    fflush(stdout);
    int status = mtd_block_write_verify(target.device, target.offset, payload, first_length);
    if (status != ST_OK) return status;
    debug_trace(" done");
    return ST_OK;
}

int write_image(const mtd_target& target, const uint8_t* payload, uint32_t length) {
    uint32_t first_length = smaller(length, FLASH_BLOCK_SIZE);
    int status = clear_first_block(target, first_length);
    if (status != ST_OK) return status;
    status = write_all_but_first(target, payload, length);
    if (status != ST_OK) return status;
    return write_first_block(target, payload, first_length);
}

int program_image(const mh_entry* entry, const mtd_target& target, uint8_t* payload) {
    // In a check-first build this is the payload's second read, which the check could not
    // spare: one that fails shows a medium that no longer answers as it did.
    int status = read_payload(entry, payload);
    if (status != ST_OK) {
        stop_programming_after_reread();
        return status;
    }
    return write_image(target, payload, uint32_t(entry->len));
}

int erase_range(const mtd_target& target, const uint8_t* erased, uint32_t length) {
    uint32_t remaining = length;
    int32_t offset = target.offset;
    while (remaining > 0) {
        uint32_t block = smaller(remaining, FLASH_BLOCK_SIZE);
        int status = mtd_block_write(target.device, offset, erased, block);
        if (status == ST_OK) status = mtd_block_compare(target.device, offset, erased, block);
        if (status != ST_OK) return status;
        remaining -= block;
        offset += int32_t(block);
        show_progress(length, remaining);
    }
    return ST_OK;
}

// The block operations' messages continue the handler's line; the handler ends it.
int line_ended(int status) {
    debug_trace("\n");
    fflush(stdout);
    return status;
}

}  // namespace

int handle_record(const mh_entry* entry) {
    debug_trace("[fwu] handling record '%c%c%c%c': %d @ 0x%08x\n", entry->tag[0], entry->tag[1], entry->tag[2],
                entry->tag[3], entry->len, payload_position(entry));
    // A negative len is taken as 2 GiB or more and fits no area.
    mtd_target target;
    if (!flash_target(entry->flash, uint32_t(entry->len), &target)) return ST_USAGE;
    // A payload that the check before acting read and checked is written from that buffer.
    if (heap_bytes checked = take_checked_payload(entry))
        return line_ended(write_image(target, checked.get(), uint32_t(entry->len)));

    heap_bytes payload = allocate_bytes(size_t(uint32_t(entry->len)));
    if (!payload) {
        debug_trace("***E: out of memory allocating %d bytes\n", entry->len);
        return ST_NO_MEMORY;
    }
    return line_ended(program_image(entry, target, payload.get()));
}

int handle_eras_record(const mh_entry* entry) {
    debug_trace("[fwu] handling eras record:     ");
    uint32_t length = uint32_t(entry->len);
    mtd_target target;
    if (!flash_target(entry->flash, length, &target)) return ST_USAGE;

    heap_bytes erased = allocate_bytes(FLASH_BLOCK_SIZE);
    if (!erased) {
        debug_trace("***E: out of memory allocating %d bytes\n", int(FLASH_BLOCK_SIZE));
        return ST_NO_MEMORY;
    }
    memset(erased.get(), ERASED_BYTE, FLASH_BLOCK_SIZE);
    int status = erase_range(target, erased.get(), length);
    debug_trace("\n");
    return status;
}

int execute_components(int run_status) {
    int failure = ST_OK;
    for (int i = 0; i < g_mh_count; ++i) {
        // Nothing more is written from a medium that has been caught answering otherwise.
        if (programming_stopped()) break;
        const mh_entry* entry = &g_mh[i];
        if (!is_selected(entry, &g_options)) continue;
        int status = ST_OK;
        if (is_image_tag(entry->tag)) {
            status = handle_record(entry);
        } else if (is_erase_tag(entry->tag)) {
            status = handle_eras_record(entry);
        }
        failure = first_failure(failure, status);
    }
    return status_after_components(run_status, failure);
}
