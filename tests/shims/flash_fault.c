// Fault injection for the flash devices, preloaded into the updater on the simulated board.
//
// A descriptor counts as a flash descriptor when it refers to the same file as
// /dev/mtdblock1 or /dev/mtdblock2 (same device and inode), whether that is a bound image
// file or a loop device. Writes, reads and seeks on flash descriptors are counted from 1,
// separately for each kind of call, across both devices and the whole run:
//
//   QUOR_FLASH_FAIL_WRITE=k    the k-th write moves nothing and fails with EIO
//   QUOR_FLASH_FAIL_READ=k     the k-th read moves nothing and fails with EIO
//   QUOR_FLASH_CORRUPT_READ=k  the k-th read delivers its bytes with the first one inverted
//   QUOR_FLASH_FAIL_SEEK=k     the k-th seek fails with EINVAL
//   QUOR_FLASH_CHUNK=n         every write and read moves at most n bytes (short transfers)
//   QUOR_FLASH_LOG=path        appends one line per flash write or read, "write|read
//                              <device> <offset in hex> <bytes asked> <result>", and one
//                              per fflush(stdout), "flush <the bytes it passes on, in hex>",
//                              so the order of output flushes and flash work can be checked
//
// Every other call, and every call on other descriptors, passes through unchanged. The
// library's own file work uses raw system calls, so it never counts itself.
// The interposed names must be the plain ones, not their 64-bit or checked redirections.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*write_fn)(int, const void*, size_t);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*read_chk_fn)(int, void*, size_t, size_t);
typedef off_t (*lseek_fn)(int, off_t, int);
typedef off64_t (*lseek64_fn)(int, off64_t, int);
typedef int (*fflush_fn)(FILE*);

static const char* const k_devices[] = {"/dev/mtdblock1", "/dev/mtdblock2"};
enum { DEVICE_COUNT = 2 };

static unsigned long g_writes;
static unsigned long g_reads;
static unsigned long g_seeks;

static void* next_symbol(const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (symbol == NULL) {
        static const char message[] = "flash fault: a libc symbol is missing\n";
        syscall(SYS_write, 2, message, sizeof message - 1);
        abort();
    }
    return symbol;
}

static unsigned long setting(const char* name) {
    const char* text = getenv(name);
    return text == NULL ? 0 : strtoul(text, NULL, 10);
}

// The device path a descriptor refers to, or NULL for any other file.
static const char* flash_device(int fd) {
    struct stat opened;
    if (fd < 0 || fstat(fd, &opened) != 0) return NULL;
    for (int i = 0; i < DEVICE_COUNT; ++i) {
        struct stat device;
        if (stat(k_devices[i], &device) == 0 && device.st_dev == opened.st_dev && device.st_ino == opened.st_ino) {
            return k_devices[i];
        }
    }
    return NULL;
}

static long long current_offset(int fd) { return (long long)syscall(SYS_lseek, fd, 0L, SEEK_CUR); }

static void append_log(const char* line, size_t length) {
    const char* log = getenv("QUOR_FLASH_LOG");
    if (log == NULL || log[0] == '\0') return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, line, length);
    syscall(SYS_close, fd);
}

static void log_call(const char* kind, const char* device, long long offset, size_t asked, long result) {
    char line[160];
    int n = snprintf(line, sizeof line, "%s %s 0x%08llx %zu %ld\n", kind, device, offset, asked, result);
    if (n > 0 && (size_t)n < sizeof line) append_log(line, (size_t)n);
}

// The bytes waiting in the stream's buffer are what this flush hands to the file.
static void log_flush(FILE* stream) {
    static const char digits[] = "0123456789abcdef";
    const char* log = getenv("QUOR_FLASH_LOG");
    if (log == NULL || log[0] == '\0') return;
    const unsigned char* pending = (const unsigned char*)stream->_IO_write_base;
    size_t count = stream->_IO_write_ptr > stream->_IO_write_base ? (size_t)(stream->_IO_write_ptr - stream->_IO_write_base) : 0;
    size_t length = 6 + 2 * count + 1;
    char* line = malloc(length);
    if (line == NULL) return;
    memcpy(line, "flush ", 6);
    for (size_t i = 0; i < count; ++i) {
        line[6 + 2 * i] = digits[pending[i] >> 4];
        line[6 + 2 * i + 1] = digits[pending[i] & 0x0F];
    }
    line[length - 1] = '\n';
    append_log(line, length);
    free(line);
}

int fflush(FILE* stream) {
    static fflush_fn next;
    if (next == NULL) next = (fflush_fn)next_symbol("fflush");
    if (stream == stdout) log_flush(stream);
    return next(stream);
}

static size_t limited(size_t count) {
    unsigned long chunk = setting("QUOR_FLASH_CHUNK");
    return chunk != 0 && count > chunk ? (size_t)chunk : count;
}

ssize_t write(int fd, const void* data, size_t count) {
    static write_fn next;
    if (next == NULL) next = (write_fn)next_symbol("write");
    const char* device = flash_device(fd);
    if (device == NULL) return next(fd, data, count);

    long long offset = current_offset(fd);
    ssize_t result;
    if (++g_writes == setting("QUOR_FLASH_FAIL_WRITE")) {
        errno = EIO;
        result = -1;
    } else {
        result = next(fd, data, limited(count));
    }
    int saved = errno;
    log_call("write", device, offset, count, (long)result);
    errno = saved;
    return result;
}

static ssize_t faulty_read(int fd, void* data, size_t count, const char* device, read_fn next) {
    long long offset = current_offset(fd);
    ssize_t result;
    ++g_reads;
    if (g_reads == setting("QUOR_FLASH_FAIL_READ")) {
        errno = EIO;
        result = -1;
    } else {
        result = next(fd, data, limited(count));
        if (result > 0 && g_reads == setting("QUOR_FLASH_CORRUPT_READ")) ((unsigned char*)data)[0] ^= 0xFF;
    }
    int saved = errno;
    log_call("read", device, offset, count, (long)result);
    errno = saved;
    return result;
}

ssize_t read(int fd, void* data, size_t count) {
    static read_fn next;
    if (next == NULL) next = (read_fn)next_symbol("read");
    const char* device = flash_device(fd);
    if (device == NULL) return next(fd, data, count);
    return faulty_read(fd, data, count, device, next);
}

// The checked form that fortified builds call.
ssize_t __read_chk(int fd, void* data, size_t count, size_t room) {
    static read_chk_fn checked;
    static read_fn next;
    if (checked == NULL) checked = (read_chk_fn)next_symbol("__read_chk");
    if (next == NULL) next = (read_fn)next_symbol("read");
    const char* device = flash_device(fd);
    if (device == NULL || count > room) return checked(fd, data, count, room);
    return faulty_read(fd, data, count, device, next);
}

static int seek_fails(int fd) {
    if (flash_device(fd) == NULL) return 0;
    if (++g_seeks != setting("QUOR_FLASH_FAIL_SEEK")) return 0;
    errno = EINVAL;
    return 1;
}

off_t lseek(int fd, off_t offset, int whence) {
    static lseek_fn next;
    if (next == NULL) next = (lseek_fn)next_symbol("lseek");
    if (seek_fails(fd)) return -1;
    return next(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    static lseek64_fn next;
    if (next == NULL) next = (lseek64_fn)next_symbol("lseek64");
    if (seek_fails(fd)) return -1;
    return next(fd, offset, whence);
}
