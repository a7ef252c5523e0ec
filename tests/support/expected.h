// Fixed texts of the updater that many end-to-end tests expect, built the way the updater
// writes them.
#pragma once

#include <string>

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
