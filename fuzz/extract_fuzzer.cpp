// The expander with the extraction: the input is a packet's KVT_FS area ("LZ77" and a
// coded stream, or anything else), placed after a header that points at it. The expanded
// image goes to /dev/null; a result file goes to the harness's private /tmp.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "lz/extract.h"
#include "options.h"
#include "packet/packet.h"
#include "status.h"

namespace {

packet_file* g_input;
char g_image_path[] = "/dev/null";

std::vector<uint8_t> packet_around(const uint8_t* area, size_t size) {
    std::vector<uint8_t> packet(KVT_HEADER_SIZE, 0);
    memcpy(packet.data(), "Quor KVT", 8);
    write_le32(packet.data() + 16, KVT_HEADER_SIZE);
    write_le32(packet.data() + 20, uint32_t(size));
    memcpy(packet.data() + 36, "1.00", 4);
    packet.insert(packet.end(), area, area + size);
    return packet;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    use_private_tmp();
    silence_trace_output();
    g_input = new packet_file();
    g_kvt_out = g_image_path;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> packet = packet_around(data, size);
    g_input->hold(packet.data(), packet.size());
    if (open_packet_file(g_input->path().c_str()) == ST_OK) extract_kvt_file();
    close_packet_file();
    return 0;
}
