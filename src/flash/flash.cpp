#include "flash/flash.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include "status.h"
#include "trace/trace.h"

namespace {

// Closes the device on every way out of a block operation.
class device_descriptor {
public:
    explicit device_descriptor(int fd) : fd_(fd) {}
    ~device_descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    device_descriptor(const device_descriptor&) = delete;
    device_descriptor& operator=(const device_descriptor&) = delete;
    int get() const { return fd_; }
    bool is_open() const { return fd_ >= 0; }

private:
    int fd_;
};

bool holds_range(const flash_area& area, uint32_t flash, uint32_t length) {
    // Measured against the room left in the area, so no range can wrap past 0xFFFFFFFF.
    return flash >= area.first && flash <= area.end && length <= area.end - flash;
}

// A transfer that moves fewer bytes than asked goes on from where it stopped; only a call
// that moves nothing at all fails.
bool write_whole(int fd, const uint8_t* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        errno = 0;
        ssize_t moved = write(fd, data + done, length - done);
        if (moved <= 0) return false;
        done += uint32_t(moved);
    }
    return true;
}

bool read_whole(int fd, uint8_t* data, uint32_t length) {
    uint32_t done = 0;
    while (done < length) {
        errno = 0;
        ssize_t moved = read(fd, data + done, length - done);
        if (moved <= 0) return false;
        done += uint32_t(moved);
    }
    return true;
}

}  // namespace

bool find_flash_target(uint32_t flash, uint32_t length, mtd_target* target) {
    for (const flash_area& area : FLASH_MAP) {
        if (holds_range(area, flash, length)) {
            target->device = area.device;
            target->offset = int32_t(flash - area.first);
            return true;
        }
    }
    return false;
}

bool flash_target(uint32_t flash, uint32_t length, mtd_target* target) {
    if (find_flash_target(flash, length, target)) return true;
    debug_trace("***E: data does not match in MTD device\n");
    return false;
}

int mtd_block_write(const char* device, int32_t offset, const uint8_t* data, uint32_t length) {
    device_descriptor fd(open(device, O_WRONLY));
    if (!fd.is_open()) {
        debug_trace("***E: opening device %s for writing", device);
        return ST_DEVICE;
    }
    if (lseek(fd.get(), off_t(offset), SEEK_SET) < 0) {
        debug_trace("***E: setting wr-offset 0x%08x", unsigned(offset));
        return ST_DEVICE;
    }
    if (!write_whole(fd.get(), data, length)) {
        debug_trace("***E: writing to flash, errno=%d", errno);
        return ST_DEVICE;
    }
    return ST_OK;
}

int mtd_block_compare(const char* device, int32_t offset, const uint8_t* data, uint32_t length) {
    assert(length <= FLASH_BLOCK_SIZE);
    device_descriptor fd(open(device, O_RDONLY));
    if (!fd.is_open()) {
        debug_trace("***E: opening device %s for reading", device);
        return ST_DEVICE;
    }
    if (lseek(fd.get(), off_t(offset), SEEK_SET) < 0) {
        debug_trace("***E: setting rd-offset 0x%08x", unsigned(offset));
        return ST_DEVICE;
    }
    // The read-back buffer lives on the stack for this call only: nothing of it stays
    // allocated between blocks, and the board's 8 MiB stack holds it next to the image
    // handler's own 64 KiB fill block with ample room. It is not cleared first, because
    // only bytes that the read delivered are ever compared.
    std::array<uint8_t, FLASH_BLOCK_SIZE> readback;
    if (!read_whole(fd.get(), readback.data(), length)) {
        debug_trace("***E: reading flash, errno=%d", errno);
        return ST_DEVICE;
    }
    if (memcmp(readback.data(), data, length) != 0) {
        debug_trace("***E: verifying written data");
        return ST_DEVICE;
    }
    return ST_OK;
}

int mtd_block_write_verify(const char* device, int32_t offset, const uint8_t* data, uint32_t length) {
    int status = mtd_block_write(device, offset, data, length);
    if (status != ST_OK) return status;
    return mtd_block_compare(device, offset, data, length);
}
