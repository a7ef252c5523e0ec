// Stand-in for the board's core driver, preloaded into the updater on the simulated board.
//
// An open of exactly "/dev/quor_core" for reading and writing hands back a descriptor of
// /dev/null; the trace ioctl on that descriptor appends the record, as received,
// to the file named by $QUOR_CORE_LOG, and any other request on it fails with ENOTTY.
// Every other call passes through unchanged.
//
// The stand-in's own file work uses raw system calls, so that a fault-injecting preload
// beside it sees only the updater's calls.
// The interposed names must be the plain ones, not their 64-bit or checked redirections.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "trace/core_abi.h"

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open_2_fn)(const char*, int);
typedef int (*openat_2_fn)(int, const char*, int);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef int (*close_fn)(int);

static int g_standin_fd = -1;

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        static const char message[] = "core stand-in: a libc symbol is missing\n";
        syscall(SYS_write, 2, message, sizeof message - 1);
        abort();
    }
    return symbol;
}

static int is_core_open(const char* path, int flags) {
    return path != NULL && strcmp(path, QUOR_CORE_DEVICE_PATH) == 0 && (flags & O_ACCMODE) == O_RDWR;
}

static int open_standin(void) {
    int fd = (int)syscall(SYS_openat, AT_FDCWD, "/dev/null", O_RDWR);
    if (fd >= 0) g_standin_fd = fd;
    return fd;
}

static int mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

static void append_record(const void* record) {
    const char* log = getenv("QUOR_CORE_LOG");
    if (log == NULL || log[0] == '\0') return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, record, QUOR_TRACE_RECORD_SIZE);
    syscall(SYS_close, fd);
}

// The driver answers the trace request alone.
static int answer_ioctl(unsigned long request, void* argument) {
    if (request != QUOR_IOCTL_TRACE) {
        errno = ENOTTY;
        return -1;
    }
    append_record(argument);
    return 0;
}

int open(const char* path, int flags, ...) {
    if (is_core_open(path, flags)) return open_standin();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    static open_fn next;
    if (next == NULL) next = (open_fn)next_symbol("open");
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    if (is_core_open(path, flags)) return open_standin();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    static open_fn next;
    if (next == NULL) next = (open_fn)next_symbol("open64");
    return next(path, flags, mode);
}

int openat(int dir_fd, const char* path, int flags, ...) {
    if (is_core_open(path, flags)) return open_standin();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    static openat_fn next;
    if (next == NULL) next = (openat_fn)next_symbol("openat");
    return next(dir_fd, path, flags, mode);
}

int openat64(int dir_fd, const char* path, int flags, ...) {
    if (is_core_open(path, flags)) return open_standin();
    va_list args;
    va_start(args, flags);
    int mode = mode_argument(flags, args);
    va_end(args);
    static openat_fn next;
    if (next == NULL) next = (openat_fn)next_symbol("openat64");
    return next(dir_fd, path, flags, mode);
}

// The checked forms that fortified builds call.
int __open_2(const char* path, int flags) {
    if (is_core_open(path, flags)) return open_standin();
    static open_2_fn next;
    if (next == NULL) next = (open_2_fn)next_symbol("__open_2");
    return next(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (is_core_open(path, flags)) return open_standin();
    static open_2_fn next;
    if (next == NULL) next = (open_2_fn)next_symbol("__open64_2");
    return next(path, flags);
}

int __openat_2(int dir_fd, const char* path, int flags) {
    if (is_core_open(path, flags)) return open_standin();
    static openat_2_fn next;
    if (next == NULL) next = (openat_2_fn)next_symbol("__openat_2");
    return next(dir_fd, path, flags);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (fd >= 0 && fd == g_standin_fd) return answer_ioctl(request, argument);
    static ioctl_fn next;
    if (next == NULL) next = (ioctl_fn)next_symbol("ioctl");
    return next(fd, request, argument);
}

int close(int fd) {
    // A later descriptor with the same number is an ordinary file again.
    if (fd >= 0 && fd == g_standin_fd) g_standin_fd = -1;
    static close_fn next;
    if (next == NULL) next = (close_fn)next_symbol("close");
    return next(fd);
}
