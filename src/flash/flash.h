// The flash map and the block operations on the two MTD block devices.
#pragma once

#include <cstdint>

// Flash data moves in blocks of at most 64 KiB.
constexpr uint32_t FLASH_BLOCK_SIZE = 65536;

// Where a flash range lives: one of the map's device paths and the offset of the range's
// first byte on that device.
struct mtd_target {
    const char* device;  // refers to the map's own text, never a copy
    int32_t offset;
};

// One area of the flash map: a device and the flash addresses it holds.
struct flash_area {
    const char* device;
    uint32_t first;  // first flash address of the area
    uint32_t end;    // first flash address past the area
};

// Tested in this order: an empty range on the boundary belongs to the first area.
constexpr flash_area FLASH_MAP[] = {
    {"/dev/mtdblock1", 0xF0100000u, 0xF0400000u},
    {"/dev/mtdblock2", 0xF0400000u, 0xF0800000u},
};

// Finds the area that holds all of [flash, flash + length); false when none does. A range
// is never split across the two devices. Reports nothing, so tools can ask it too.
bool find_flash_target(uint32_t flash, uint32_t length, mtd_target* target);

// find_flash_target, with a range in neither area reported.
bool flash_target(uint32_t flash, uint32_t length, mtd_target* target);

// Each block operation opens the device itself and closes it before it returns. They take
// 1 to FLASH_BLOCK_SIZE bytes and return ST_OK or ST_DEVICE; their messages continue the
// caller's line (no prefix, no line end).
int mtd_block_write(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
int mtd_block_compare(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
int mtd_block_write_verify(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
