// Programs blocks into a plain file through mtd_block_write_verify, as the image handler
// does on a flash device, so that the system calls of one verified block can be counted:
//     block_verify_file <existing-file> <blocks>
// The file must already hold <blocks> x 64 KiB; the block operations never create it.
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "flash/flash.h"
#include "status.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: block_verify_file <existing-file> <blocks>\n");
        return 2;
    }
    long blocks = std::strtol(argv[2], nullptr, 10);
    std::vector<uint8_t> block(FLASH_BLOCK_SIZE);
    for (long i = 0; i < blocks; ++i) {
        for (size_t k = 0; k < block.size(); ++k) block[k] = uint8_t(k * 131 + size_t(i));
        if (mtd_block_write_verify(argv[1], int32_t(i * FLASH_BLOCK_SIZE), block.data(), FLASH_BLOCK_SIZE) != ST_OK) {
            std::printf("\n");
            return 1;
        }
    }
    return 0;
}
