/*
 * Sends what the packet reader has left in g_kvt_header and g_mh to the trace and changes neither,
 * so it shows a packet's values only after its header and directory have been read.
 */
#include "packet/listing.h"

#include "packet/packet.h"
#include "trace/trace.h"

void list_packet() {
    const kvt_header& h = g_kvt_header;
    debug_trace("KVT Packet information:\n");
    debug_trace("  version:   %s\n", h.version);
    debug_trace("  hardware:  %02x %02x %02x %02x\n", h.hardware[0], h.hardware[1], h.hardware[2], h.hardware[3]);
    debug_trace("  KVT_FS:    %08x, len=%d\n", h.kvt_fs_offset, h.kvt_fs_len);
    debug_trace("  MH         %08x, len=%d\n", h.mh_offset, h.mh_len);

    // One trace message per piece, so that the core device receives each as its own record.
    for (int i = 0; i < g_mh_count; ++i) {
        const mh_entry& e = g_mh[i];
        // The tag has no NUL after it, so it goes out as four characters and not with %s.
        debug_trace("    mh[%d]: %c%c%c%c: offs=%08x, len=%8d, flash=%08x md5sum=", i, e.tag[0], e.tag[1], e.tag[2],
                    e.tag[3], e.offs, e.len, e.flash);
        for (uint8_t byte : e.md5sum) debug_trace("%02X", byte);
        debug_trace("\n");
    }
}
