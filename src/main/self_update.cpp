#include "main/self_update.h"

#include <cerrno>
#include <sys/stat.h>

#include "build_hooks.h"
#include "heap_buffer.h"
#include "md5/md5.h"
#include "replacing_file.h"
#include "status.h"
#include "trace/trace.h"

int g_recursive = 0;
char* g_exec_argv[EXEC_ARGV_SLOTS] = {};

namespace {

constexpr mode_t STAGED_MODE = 0111;  // execute only, for owner, group and others

// A plain open of /tmp/fwupd would have failed here: no file can be made in /tmp, or the
// name is taken by something that a file cannot replace (a folder).
int staging_not_opened() {
    debug_trace("***E: opening %s", FWUPD_STAGING_PATH);
    return ST_FILE_WRITE;
}

int stage_payload(const uint8_t* payload, size_t length) {
    replacing_file staged(FWUPD_STAGING_PATH);
    if (!staged.create()) return staging_not_opened();
    if (!staged.write_all(payload, length)) {
        debug_trace("***E: writing %s", FWUPD_STAGING_PATH);
        return ST_FILE_WRITE;
    }
    if (!staged.set_mode(STAGED_MODE)) {
        debug_trace("***E: chmod %s, errno=%d", FWUPD_STAGING_PATH, errno);
        return ST_FILE_WRITE;
    }
    // Data that fails to be stored only at the close is a failed write all the same.
    if (!staged.close()) {
        debug_trace("***E: writing %s", FWUPD_STAGING_PATH);
        return ST_FILE_WRITE;
    }
    if (!staged.move_into_place()) return staging_not_opened();
    return ST_OK;
}

void build_exec_argv(int argc, char** argv) {
    int passed = argc - 1 < EXEC_MAX_PASSED_ARGS ? argc - 1 : EXEC_MAX_PASSED_ARGS;
    g_exec_argv[0] = const_cast<char*>(FWUPD_STAGING_PATH);
    for (int i = 1; i <= passed; ++i) g_exec_argv[i] = argv[i];
    g_exec_argv[passed + 1] = nullptr;
}

// The checked updater goes to /tmp/fwupd, and the final stage is told to start it.
int stage_and_hand_over(const uint8_t* payload, const mh_entry* entry, int argc, char** argv) {
    int status = stage_payload(payload, size_t(uint32_t(entry->len)));
    if (status != ST_OK) return status;
    build_exec_argv(argc, argv);
    g_recursive = 1;
    return ST_OK;
}

}  // namespace

int handle_fwup_record(const mh_entry* entry, int argc, char** argv) {
    debug_trace("[fwu] handle fwup record\n");
    // An updater that the check before acting read and checked is staged from that buffer.
    if (heap_bytes checked = take_checked_payload(entry)) return stage_and_hand_over(checked.get(), entry, argc, argv);
    // A negative len asks for 2 GiB or more: on the board the allocation fails, elsewhere the read.
    heap_bytes payload = allocate_bytes(size_t(uint32_t(entry->len)));
    if (!payload) {
        debug_trace("***E: out of memory allocating %d bytes\n", entry->len);
        return ST_NO_MEMORY;
    }
    // A packet that simply ends before the payload is no library failure: it shows errno 0.
    errno = 0;
    // In a check-first build this is the updater's second read: one that fails stops all
    // programming, as for an image.
    if (seek_packet(payload_position(entry)) < 0) {
        debug_trace("[fwu] ***E: cannot seek to record, errno=%d\n", errno);
        stop_programming_after_reread();
        return ST_BAD_PACKET;
    }
    if (fread(payload.get(), size_t(uint32_t(entry->len)), 1, g_fin) != 1) {
        debug_trace("[fwu] ***E: cannot read record, errno=%d\n", errno);
        stop_programming_after_reread();
        return ST_BAD_PACKET;
    }
    // The medium may answer this read otherwise than the one the signature was checked on.
    if (check_signed_payload(entry, payload.get()) != ST_OK) {
        stop_programming_after_reread();
        return ST_BAD_PACKET;
    }

    if (!md5_digest_equals(payload.get(), uint32_t(entry->len), entry->md5sum)) {
        debug_trace("[fwu] ***E: md5sum mismatch\n");
        stop_programming_after_reread();
        return ST_BAD_PACKET;
    }

    return stage_and_hand_over(payload.get(), entry, argc, argv);
}
