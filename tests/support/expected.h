// Fixed texts of the updater that many end-to-end tests expect, built the way the updater
// writes them.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The first line of every run on a board without the core device.
inline std::string no_core_device_line() { return "[fwu] ***E: opening device /dev/quor_core, 2\n"; }

inline std::string usage_text() {
    return "\nquor_fwupd: Quor Firmware update\n"
           "Copyright (c) 2026 the quor_fwupd developers\n"
           "\nusage: quor_fwupd [options] filename\n"
           "  options:\n"
           "    -list            lists all components\n"
           "    -kvt=<filename>  decompress KVT firmware to <filename>\n"
           "    -exec=<part_id>  execute specified component\n"
           "    -exec_all        execute all dorvanta components\n"
           "    -version=<x.yyb> exec only, if the version record is greater then this argument\n"
           "  filename is a *.pTFT packet file.\n"
           "\nsample: quor_fwupd -version=3.00c -exec_all -kvt=/tmp/kvt.dat /mnt/usb1/sda1/test.pTFT\n"
           "\n";
}

inline std::string closing_line(const std::string& name, int exit_value) {
    return "[fwu] '" + name + "' returning " + std::to_string(exit_value) + " to shell\n";
}

inline std::string unexpected_code_line(int status) {
    return "[fwu] ***E: unexpected return code " + std::to_string(status) + "\n";
}

// The end of a run whose status takes the exit map's last row.
inline std::string unexpected_end(const std::string& name, int status) {
    return unexpected_code_line(status) + closing_line(name, status + 256);
}

inline std::string using_packet_line(const std::string& path) {
    return "[fwu] using packet file: '" + path + "'\n";
}

// The listing's header lines for the given decoded fields.
inline std::string listing_header(const std::string& version, const std::array<uint8_t, 4>& hardware,
                                  uint32_t kvt_fs_offset, uint32_t kvt_fs_len, uint32_t mh_offset, uint32_t mh_len) {
    char text[512];
    snprintf(text, sizeof text,
             "KVT Packet information:\n  version:   %s\n  hardware:  %02x %02x %02x %02x\n"
             "  KVT_FS:    %08x, len=%d\n  MH         %08x, len=%d\n",
             version.c_str(), hardware[0], hardware[1], hardware[2], hardware[3], kvt_fs_offset,
             int32_t(kvt_fs_len), mh_offset, int32_t(mh_len));
    return text;
}

// One entry's texts as they arrive through the core device: the line's start, 16 digest
// bytes, the newline. A zero byte in the tag ends the first text there.
inline std::vector<std::string> listing_entry_records(int index, const std::array<char, 4>& tag, uint32_t offs,
                                                      uint32_t len, uint32_t flash,
                                                      const std::array<uint8_t, 16>& md5sum) {
    char text[256];
    snprintf(text, sizeof text, "    mh[%d]: %c%c%c%c: offs=%08x, len=%8d, flash=%08x md5sum=", index, tag[0], tag[1],
             tag[2], tag[3], offs, int32_t(len), flash);
    std::vector<std::string> records = {text};
    for (uint8_t byte : md5sum) {
        snprintf(text, sizeof text, "%02X", byte);
        records.push_back(text);
    }
    records.push_back("\n");
    return records;
}

// The same entry as one line of standard output.
inline std::string listing_entry(int index, const std::array<char, 4>& tag, uint32_t offs, uint32_t len,
                                 uint32_t flash, const std::array<uint8_t, 16>& md5sum) {
    std::string line;
    for (const std::string& piece : listing_entry_records(index, tag, offs, len, flash, md5sum)) line += piece;
    return line;
}
