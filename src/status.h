// Run status codes shared by every phase of the updater.
#pragma once

constexpr int ST_OK = 0;
constexpr int ST_USAGE = 1;
constexpr int ST_NO_MEMORY = 2;
constexpr int ST_NOT_NEWER = 3;
constexpr int ST_FILE_WRITE = 6;
constexpr int ST_OPEN_PACKET = 9;
constexpr int ST_BAD_PACKET = 10;
constexpr int ST_DEVICE = 14;

// Statuses outside the exit map leave the program as 256 plus the status; a calling shell
// sees the low eight bits.
constexpr int EXIT_UNEXPECTED_OFFSET = 256;

// The exit map of the final stage; false for a status that it does not name.
constexpr bool mapped_exit_value(int status, int* exit_value) {
    switch (status) {
        case ST_OK: *exit_value = 0; return true;
        case ST_NOT_NEWER: *exit_value = 4; return true;
        case ST_OPEN_PACKET: *exit_value = 3; return true;
        case ST_BAD_PACKET: *exit_value = 1; return true;
        case ST_DEVICE: *exit_value = 2; return true;
        default: *exit_value = status + EXIT_UNEXPECTED_OFFSET; return false;
    }
}
