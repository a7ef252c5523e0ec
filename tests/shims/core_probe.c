// Uses /dev/quor_core as a client of the driver would and prints what each call gives, for
// the stand-in's tests on the simulated board.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "trace/core_abi.h"

// A request the driver does not know: the next number of the same kind.
#define OTHER_REQUEST (QUOR_IOCTL_TRACE + 1)

struct trace_record {
    int32_t word;
    char text[QUOR_TRACE_TEXT_SIZE];
};
_Static_assert(sizeof(struct trace_record) == QUOR_TRACE_RECORD_SIZE, "the driver takes a record of this size");

static void report(const char* what, int result) {
    printf("%s %d%s%s\n", what, result, result < 0 ? " " : "", result < 0 ? strerror(errno) : "");
}

static int send(int fd, int32_t word, const char* text) {
    struct trace_record record;
    memset(&record, 0, sizeof record);
    record.word = word;
    if (text != NULL) {
        strcpy(record.text, text);
    } else {
        memset(record.text, 'x', sizeof record.text);
    }
    return ioctl(fd, QUOR_IOCTL_TRACE, &record);
}

int main(void) {
    int fd = open(QUOR_CORE_DEVICE_PATH, O_RDWR);
    printf("open %s\n", fd > 2 ? "ok" : strerror(errno));
    report("trace", send(fd, 0, "first\n"));
    report("nonzero word", send(fd, 7, "bad word"));
    report("unterminated", send(fd, 0, NULL));
    struct trace_record record = {0, "other"};
    report("other request", ioctl(fd, OTHER_REQUEST, &record));
    report("read-only open", open(QUOR_CORE_DEVICE_PATH, O_RDONLY));
    report("close", close(fd));
    report("trace after close", send(fd, 0, "lost\n"));
    return 0;
}
