// The packet file: its 60-byte header, the MH directory and payload addressing.
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int KVT_HEADER_SIZE = 60;
constexpr int MH_ENTRY_SIZE = 64;
constexpr int MH_MAX_ENTRIES = 32;
constexpr int TAG_SIZE = 4;

struct kvt_header {
    char version[5];        // the four header bytes and a NUL after them
    uint8_t hardware[4];
    uint32_t kvt_fs_offset;
    int32_t kvt_fs_len;
    uint32_t mh_offset;
    int32_t mh_len;
};

struct mh_entry {
    char tag[TAG_SIZE];     // not NUL-terminated
    uint32_t offs;
    int32_t len;
    uint32_t flash;
    uint8_t md5sum[16];
};

extern FILE* g_fin;
extern kvt_header g_kvt_header;
extern mh_entry g_mh[MH_MAX_ENTRIES];
extern int g_mh_count;

int open_packet_file(const char* path);
int read_mh_directory();
const mh_entry* find_mh_entry(const char* tag);

// Tags compare as four raw bytes, never as terminated text.
bool tag_equals(const char* a, const char* b);

// File offset of an entry's payload: mh_offset plus offs, taken in 32 bits.
uint32_t payload_position(const mh_entry* entry);

// Positions g_fin at an absolute file offset; the result follows fseeko.
int seek_packet(uint32_t position);

uint32_t read_le32(const uint8_t* bytes);
