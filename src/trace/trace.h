// The one trace channel: every message goes to the core device by ioctl when it is open,
// else to standard output.
#pragma once

#include <cstdint>

constexpr const char* CORE_DEVICE_PATH = "/dev/quor_core";
constexpr int TRACE_TEXT_SIZE = 256;

// _IOC(_IOC_READ, 0xCE, 10, sizeof(trace_record))
constexpr unsigned long IOCTL_TRACE = 0x8104CE0AUL;

struct trace_record {
    int32_t word;                  // always 0
    char text[TRACE_TEXT_SIZE];    // NUL-terminated, at most 255 characters
};
static_assert(sizeof(trace_record) == 260, "the driver takes a 260-byte record");

extern int g_core_fd;

void debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void open_core_device();
void close_core_device();
