// The packet reader with the listing and the version gate, on any file: the header, the
// directory, the listing of what was decoded, and the "vers" record against a version.
#include <cstddef>
#include <cstdint>

#include "fuzz_input.h"
#include "main/version_gate.h"
#include "packet/listing.h"
#include "packet/packet.h"
#include "status.h"

namespace {
packet_file* g_input;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    silence_trace_output();
    g_input = new packet_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    g_input->hold(data, size);
    int status = open_packet_file(g_input->path().c_str());
    if (g_fin != nullptr) {
        if (status == ST_OK && g_kvt_header.mh_offset != 0) status = read_mh_directory();
        list_packet();
        const mh_entry* vers = find_mh_entry("vers");
        if (status == ST_OK && vers != nullptr) check_version_record(vers, "3.00c");
    }
    close_packet_file();
    return 0;
}
