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

// Finds the area that holds all of [flash, flash + length). A range in neither area is
// reported and gives false; a range is never split across the two devices.
bool flash_target(uint32_t flash, uint32_t length, mtd_target* target);

// Each block operation opens the device itself and closes it before it returns. They take
// 1 to FLASH_BLOCK_SIZE bytes and return ST_OK or ST_DEVICE; their messages continue the
// caller's line (no prefix, no line end).
int mtd_block_write(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
int mtd_block_compare(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
int mtd_block_write_verify(const char* device, int32_t offset, const uint8_t* data, uint32_t length);
