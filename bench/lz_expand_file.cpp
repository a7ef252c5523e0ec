// Expands a packet's firmware image through lz77_expand into a file, the way the extraction
// step does, without the run around it (no trace channel, no result file):
//     lz_expand_file <packet> <image-out>
// Prints the coded bytes read, the bytes written and the word sum; exits 0 when the sum is 0.
#include <cstdio>
#include <cstring>
#include <memory>

#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "packet/packet.h"

namespace {

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Header fields of the KVT_FS area: its file offset and its length, magic included.
constexpr long k_area_fields_at = 16;
constexpr uint32_t k_magic_size = 4;

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: lz_expand_file <packet> <image-out>\n");
        return 2;
    }
    file_ptr packet(std::fopen(argv[1], "rb"));
    uint8_t fields[8];
    if (!packet || std::fseek(packet.get(), k_area_fields_at, SEEK_SET) != 0 ||
        std::fread(fields, 1, sizeof fields, packet.get()) != sizeof fields) {
        std::fprintf(stderr, "lz_expand_file: cannot read the header of %s\n", argv[1]);
        return 1;
    }
    uint32_t area_offset = read_le32(fields);
    uint32_t area_length = read_le32(fields + 4);
    char magic[k_magic_size];
    if (area_offset == 0 || std::fseek(packet.get(), long(area_offset), SEEK_SET) != 0 ||
        std::fread(magic, 1, sizeof magic, packet.get()) != sizeof magic || std::memcmp(magic, "LZ77", 4) != 0) {
        std::fprintf(stderr, "lz_expand_file: %s holds no LZ77 image\n", argv[1]);
        return 1;
    }
    file_ptr image(std::fopen(argv[2], "wb"));
    if (!image) return 1;

    bit_file input;
    bit_file output;
    bit_file_init(&input, BIT_FILE_INPUT);
    bit_file_init(&output, BIT_FILE_OUTPUT);
    input.file = packet.get();
    input.length = area_length - k_magic_size;
    output.file = image.get();
    lz77_expand(&input, &output);
    if (std::fclose(image.release()) != 0) return 1;

    std::printf("read %u written %u sum %08x %s\n", unsigned(input.count), unsigned(output.length),
                unsigned(output.sum), input.error_text ? input.error_text : "");
    return output.sum == 0 ? 0 : 1;
}
