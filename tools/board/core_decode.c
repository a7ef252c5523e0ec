// The board's reader of a core log: prints the text of each trace record that the driver
// stand-in kept, in order, which is what the updater would have printed on standard output
// without the driver. Text after a record's NUL is never shown; a record without one shows
// all its text. The first word is not looked at: a record the driver would refuse still
// shows what it carried.
//
// usage: quor_core_decode LOG [FIRST]
// From record FIRST on (default 0), so that a log named again for a second run shows only
// the records of that run. Exits 0, or 1 after a "quor_board: error:" line.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "trace/core_abi.h"

// The record is the 32-bit word, then the text.
#define TEXT_OFFSET (QUOR_TRACE_RECORD_SIZE - QUOR_TRACE_TEXT_SIZE)

enum { DECODE_OK = 0, DECODE_FAILED = 1 };

static int cannot_read(const char* log) {
    fprintf(stderr, "quor_board: error: core log %s cannot be read\n", log);
    return DECODE_FAILED;
}

// A record number as the board passes it: decimal digits only.
static int parse_first(const char* text, unsigned long* first) {
    if (text[0] < '0' || text[0] > '9') return DECODE_FAILED;
    char* end = NULL;
    errno = 0;
    *first = strtoul(text, &end, 10);
    return errno == 0 && *end == '\0' ? DECODE_OK : DECODE_FAILED;
}

static void print_text(const unsigned char* record) {
    const char* text = (const char*)record + TEXT_OFFSET;
    fwrite(text, 1, strnlen(text, QUOR_TRACE_TEXT_SIZE), stdout);
}

// Prints records FIRST to the last whole one of the log that IN reads, SIZE bytes long.
static int print_records(FILE* in, const char* log, off_t size, unsigned long first) {
    const unsigned long count = (unsigned long)(size / QUOR_TRACE_RECORD_SIZE);
    if (first < count && fseeko(in, (off_t)first * QUOR_TRACE_RECORD_SIZE, SEEK_SET) != 0) return cannot_read(log);
    unsigned char record[QUOR_TRACE_RECORD_SIZE];
    for (unsigned long i = first; i < count; i++) {
        if (fread(record, 1, sizeof record, in) != sizeof record) return cannot_read(log);
        print_text(record);
    }
    const long left = (long)(size % QUOR_TRACE_RECORD_SIZE);
    if (left != 0) fprintf(stderr, "quor_board: warning: %s ends with a part record of %ld bytes\n", log, left);
    return DECODE_OK;
}

static int decode(const char* log, unsigned long first) {
    FILE* in = fopen(log, "rb");
    if (in == NULL) return cannot_read(log);
    struct stat status;
    int result = fstat(fileno(in), &status) == 0 && S_ISREG(status.st_mode)
                     ? print_records(in, log, status.st_size, first)
                     : cannot_read(log);
    fclose(in);
    return result;
}

int main(int argc, char** argv) {
    unsigned long first = 0;
    if (argc < 2 || argc > 3 || (argc == 3 && parse_first(argv[2], &first) != DECODE_OK)) {
        fprintf(stderr, "usage: quor_core_decode LOG [FIRST]\n");
        return DECODE_FAILED;
    }
    int result = decode(argv[1], first);
    // Text that never reached standard output is a failure of its own.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quor_board: error: cannot print the records of core log %s\n", argv[1]);
        result = DECODE_FAILED;
    }
    return result;
}
