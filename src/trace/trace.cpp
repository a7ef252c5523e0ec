#include "trace/trace.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

int g_core_fd = -1;

void debug_trace(const char* format, ...) {
    // Zeroed whole, so that the bytes after the text's terminator carry nothing of the stack
    // and two identical runs hand the driver identical records.
    trace_record record{};
    va_list args;
    va_start(args, format);
    // Longer texts are cut to the 255 characters the record can hold.
    vsnprintf(record.text, sizeof record.text, format, args);
    va_end(args);

    // Descriptor 0 is treated as "not open" here although the close takes it as open.
    if (g_core_fd > 0) {
        ioctl(g_core_fd, IOCTL_TRACE, &record);
    } else {
        fputs(record.text, stdout);
    }
}

void open_core_device() {
    g_core_fd = open(CORE_DEVICE_PATH, O_RDWR);
    if (g_core_fd < 0) debug_trace("[fwu] ***E: opening device %s, %d\n", CORE_DEVICE_PATH, errno);
}

void close_core_device() {
    if (g_core_fd >= 0) {
        close(g_core_fd);
        g_core_fd = -1;
    }
}
