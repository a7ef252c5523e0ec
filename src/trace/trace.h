// The one trace channel: every message goes to the core device by ioctl when it is open,
// else to standard output.
#pragma once

#include <cstdint>

#include "trace/core_abi.h"

constexpr const char* CORE_DEVICE_PATH = QUOR_CORE_DEVICE_PATH;
constexpr int TRACE_TEXT_SIZE = QUOR_TRACE_TEXT_SIZE;
constexpr unsigned long IOCTL_TRACE = QUOR_IOCTL_TRACE;

struct trace_record {
    int32_t word;                  // always 0
    char text[TRACE_TEXT_SIZE];    // NUL-terminated, at most 255 characters
};
static_assert(sizeof(trace_record) == QUOR_TRACE_RECORD_SIZE, "the driver takes a record of this size");

extern int g_core_fd;

void debug_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void open_core_device();
void close_core_device();
