/*
 * Checks the stand-in core driver itself, so that a fault of the updater's records
 * cannot hide behind a lenient driver: a request other than the trace ioctl is refused
 * with ENOTTY, a record whose first word is not 0 or whose text lacks its terminator is
 * refused with EINVAL (and marked in the log), a good record is taken. Prints one line
 * per check and exits 1 when any check fails.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "trace/core_abi.h"

struct trace_record {
    uint32_t word;
    char text[QUOR_TRACE_TEXT_SIZE];
};
_Static_assert(sizeof(struct trace_record) == QUOR_TRACE_RECORD_SIZE, "the driver takes a record of this size");

static int failures;

static void expect(const char *what, int result, int wanted_errno) {
    int got = result < 0 ? errno : 0;
    if (got == wanted_errno) {
        printf("ok %s\n", what);
    } else {
        printf("FAIL %s: errno %d, expected %d\n", what, got, wanted_errno);
        failures++;
    }
}

int main(void) {
    int fd = open(QUOR_CORE_DEVICE_PATH, O_RDWR);
    if (fd < 0) {
        printf("FAIL open %s: errno %d\n", QUOR_CORE_DEVICE_PATH, errno);
        return 1;
    }
    struct trace_record record;
    memset(&record, 0, sizeof record);
    strcpy(record.text, "good\n");
    expect("trace record taken", ioctl(fd, QUOR_IOCTL_TRACE, &record), 0);
    expect("other request number refused", ioctl(fd, QUOR_IOCTL_TRACE + 1, &record), ENOTTY);
    expect("other direction refused", ioctl(fd, QUOR_IOCTL_TRACE & ~0xC0000000u, &record), ENOTTY);
    record.word = 1;
    strcpy(record.text, "word");
    expect("first word not 0 refused", ioctl(fd, QUOR_IOCTL_TRACE, &record), EINVAL);
    record.word = 0;
    memset(record.text, 'x', sizeof record.text);
    expect("text without terminator refused", ioctl(fd, QUOR_IOCTL_TRACE, &record), EINVAL);
    close(fd);
    return failures == 0 ? 0 : 1;
}
