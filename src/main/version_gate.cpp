/*
 * Decides whether a packet is new enough to program, by reading the start of its version record
 * and comparing it with min_version. Only a record that is read, passes the signed check and
 * compares greater returns ST_OK; each other path falls through to the shared abort message and
 * returns its own status.
 */
#include "main/version_gate.h"

#include <cerrno>
#include <cstring>

#include "build_hooks.h"
#include "status.h"
#include "trace/trace.h"

int check_version_record(const mh_entry* entry, const char* min_version) {
    int status;
    errno = 0;
    if (seek_packet(payload_position(entry)) < 0) {
        debug_trace("[fwu] ***E: cannot seek to version record, errno=%d\n", errno);
        status = ST_BAD_PACKET;
    } else {
        char record[VERSION_RECORD_MAX + 1];
        // A len of 40 or -1 reads at most 31 bytes, leaving room for the NUL; a len of 0 reads
        // none and ends as a bad packet.
        size_t got = fread(record, 1, version_read_length(entry->len), g_fin);
        if (got == 0) {
            debug_trace("[fwu] ***E: cannot read version record, errno=%d\n", errno);
            status = ST_BAD_PACKET;
        } else if (check_signed_record_start(entry, reinterpret_cast<const uint8_t*>(record), uint32_t(got)) != ST_OK) {
            // The medium may answer this read otherwise than the one the signature was checked on.
            status = ST_BAD_PACKET;
        } else {
            record[got] = '\0';
            debug_trace("[fwu] version record found: '%s'\n", record);
            if (version_is_newer(record, min_version)) return ST_OK;
            status = ST_NOT_NEWER;
        }
    }
    debug_trace("[fwu] package version not newer than firmware: execution aborted\n");
    return status;
}
