// General fault injection, preloaded into the updater on the simulated board.
//
// Calls of these kinds are counted from 1, each kind on its own, over the whole run (a
// staged updater started by execv goes on counting where the program that started it
// stopped):
//
//   open    open, open64, openat, openat64 and their checked forms
//   lseek   lseek, lseek64
//   read    read and its checked form
//   write   write
//   close   close
//   fopen   fopen, fopen64
//   fseek   fseek, fseeko, fseeko64
//   fread   fread
//   fwrite  fwrite
//   fclose  fclose
//   getc    a refill of a read stream's empty buffer behind getc: __uflow, and getc,
//           getc_unlocked or fgetc called with the buffer empty
//   putc    an emptying of a write stream's full buffer behind putc: __overflow, and putc,
//           putc_unlocked or fputc called with the buffer full
//   malloc  malloc
//   chmod   chmod, fchmod
//   rename  rename
//   execv   execv
//   mkstemp mkstemp, mkstemp64
//
// Settings (environment):
//
//   QUOR_FAULT_CALL=kind QUOR_FAULT_AT=n  the n-th call of that kind fails; QUOR_FAULT_ERRNO
//                                         gives its errno (default EIO; ENOMEM for malloc).
//                                         A failing close or fclose still releases what it
//                                         was given, as the system's own do.
//   QUOR_FAULT_ALSO_CALL=kind QUOR_FAULT_ALSO_AT=n
//                                         a second call that fails, with the default errno
//                                         of its kind: a condition of the run itself (a
//                                         payload that a check has no memory to keep), under
//                                         which the first fault is walked.
//   QUOR_FAULT_LOG=path                   appends "<kind> <n> <what>" for every call counted,
//                                         "<what>" naming the file, the size or the caller.
//   QUOR_FAULT_REPORT=path                at exit, appends "process <pid>", one "fd <n> <file>"
//                                         for each descriptor open besides 0, 1 and 2, one
//                                         "buffer <size>" for each block that the program
//                                         itself got from malloc and did not free,
//                                         "injected <kind> <n> <what>" for each fault met,
//                                         and "exit".
//   QUOR_CUT_WRITE=k                      the process is killed with SIGKILL, as a power cut
//                                         would stop it, at the k-th write to /dev/mtdblock1
//                                         or 2, before the write; with QUOR_CUT_TORN=1 the
//                                         first half of the block is written before the cut.
//   QUOR_CUT_READ=k                       the process is killed at the k-th read of flash.
//   QUOR_TMP_SHORT_WRITE=k                the k-th write to a file under /tmp moves only the
//                                         first half of its bytes (one at least) and returns
//                                         that count, as a write that a signal or a full
//                                         medium stops part way does.
//   QUOR_TMP_INTERRUPTED_WRITE=k          the k-th write to a file under /tmp is interrupted
//                                         before it moves a byte: it fails with EINTR.
//
// The writes to /tmp files are counted on their own, from 1, over the whole run like the
// calls above, and still count as writes for QUOR_FAULT_CALL=write; either fault, once
// met, is reported as "injected" like a failed call.
//
// The library's own work uses raw system calls and is never counted, nor is the work of a
// coverage build's counters when they are written out (see getenv below).
// The interposed names must be the plain ones, not their 64-bit or checked redirections.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

enum call_kind {
    K_OPEN, K_LSEEK, K_READ, K_WRITE, K_CLOSE, K_FOPEN, K_FSEEK, K_FREAD, K_FWRITE, K_FCLOSE,
    K_GETC, K_PUTC, K_MALLOC, K_CHMOD, K_RENAME, K_EXECV, K_MKSTEMP, KIND_COUNT
};

static const char* const k_kind_names[KIND_COUNT] = {
    "open", "lseek", "read", "write", "close", "fopen", "fseek", "fread", "fwrite", "fclose",
    "getc", "putc", "malloc", "chmod", "rename", "execv", "mkstemp",
};

static const char* const k_flash_devices[] = {"/dev/mtdblock1", "/dev/mtdblock2"};

// Carry the counts, and the descriptors that the run was started with, over an execv into
// the staged updater.
static const char k_base_setting[] = "QUOR_FAULT_BASE";
static const char k_inherited_setting[] = "QUOR_FAULT_INHERITED";

static unsigned long g_counts[KIND_COUNT];
// The walked fault, then the run's standing one.
enum { FAULTS = 2 };
struct chosen_fault {
    int kind;
    unsigned long at;
    int error;
};
static struct chosen_fault g_faults[FAULTS] = {{-1, 0, 0}, {-1, 0, 0}};
// The errno of the last fault met, for the calls that fail only after they have released
// what they were given.
static int g_met_errno;
// The faults met so far, "<kind> <n> <what>" each.
enum { INJECTED_MAX = 4 };
static int g_injected;
static char g_injected_what[INJECTED_MAX][256];

static void note_injected(const char* kind, unsigned long n, const char* what) {
    if (g_injected == INJECTED_MAX) return;
    snprintf(g_injected_what[g_injected], sizeof g_injected_what[g_injected], "%s %lu %s", kind, n, what);
    ++g_injected;
}
static unsigned long g_flash_writes;
static unsigned long g_flash_reads;
static unsigned long g_tmp_writes;
// Non-zero while the library itself calls into the C library: such calls pass uncounted.
static int g_inside;
static int g_ready;

enum { FD_WATCHED = 1024 };
static unsigned char g_inherited[FD_WATCHED];

static uintptr_t g_program_start;
static uintptr_t g_program_end;

enum { TRACKED_MAX = 256 };
struct tracked_block {
    void* block;
    size_t size;
};
static struct tracked_block g_tracked[TRACKED_MAX];

// ---------------------------------------------------------------------------------------
// Raw output and settings.

static void raw_append(const char* path, const char* text, size_t length) {
    if (path == NULL || path[0] == '\0') return;
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    syscall(SYS_write, fd, text, length);
    syscall(SYS_close, fd);
}

static void die(const char* message) {
    syscall(SYS_write, 2, message, strlen(message));
    abort();
}

static unsigned long setting_number(const char* name) {
    const char* text = getenv(name);
    return text == NULL ? 0 : strtoul(text, NULL, 10);
}

static void* next_symbol(const char* name) {
    ++g_inside;
    void* symbol = dlsym(RTLD_NEXT, name);
    --g_inside;
    if (symbol == NULL) die("fault inject: a libc symbol is missing\n");
    return symbol;
}

#define NEXT(type, name)                                   \
    static type next_fn;                                   \
    if (next_fn == NULL) next_fn = (type)next_symbol(name)

// The descriptions are the library's own work: a call that fails in them (a stream with no
// descriptor, a descriptor already closed) leaves the program's errno as it was.
static void describe_fd(int fd, char* what, size_t room) {
    int saved = errno;
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    long n = syscall(SYS_readlinkat, AT_FDCWD, link, what, room - 1);
    if (n < 0) n = snprintf(what, room, "fd%d", fd) > 0 ? (long)strlen(what) : 0;
    what[n] = '\0';
    errno = saved;
}

static void describe_stream(FILE* stream, char* what, size_t room) {
    if (stream == NULL) {
        snprintf(what, room, "(null)");
        return;
    }
    describe_fd(stream->_fileno, what, room);
}

// ---------------------------------------------------------------------------------------
// Counting and the chosen fault.

// Counts one call; true when it is the one that fails. errno is set for the failure.
static int counted_call_fails(enum call_kind kind, const char* what) {
    if (!g_ready || g_inside) return 0;
    ++g_inside;
    unsigned long n = ++g_counts[kind];
    const char* log = getenv("QUOR_FAULT_LOG");
    if (log != NULL && log[0] != '\0') {
        char line[400];
        int length = snprintf(line, sizeof line, "%s %lu %s\n", k_kind_names[kind], n, what);
        if (length > 0) raw_append(log, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    const struct chosen_fault* met = NULL;
    for (int i = 0; i < FAULTS && met == NULL; ++i) {
        if ((int)kind == g_faults[i].kind && n == g_faults[i].at) met = &g_faults[i];
    }
    if (met != NULL) note_injected(k_kind_names[kind], n, what);
    --g_inside;
    if (met == NULL) return 0;
    g_met_errno = met->error;
    errno = met->error;
    return 1;
}

static int counting_wanted(void) { return g_ready && !g_inside; }

static const char* access_mode(int flags) {
    switch (flags & O_ACCMODE) {
        case O_RDONLY: return "rdonly";
        case O_WRONLY: return "wronly";
        default: return "rdwr";
    }
}

static int open_fails(const char* path, int flags) {
    if (!counting_wanted()) return 0;
    char what[320];
    snprintf(what, sizeof what, "%s %s", path != NULL ? path : "(null)", access_mode(flags));
    return counted_call_fails(K_OPEN, what);
}

// "<file> <access mode>", and for a seek " <offset in hex>".
static int fd_call_fails_at(enum call_kind kind, int fd, long long offset) {
    if (!counting_wanted()) return 0;
    char file[300], what[340];
    describe_fd(fd, file, sizeof file);
    int saved = errno;
    long flags = syscall(SYS_fcntl, fd, F_GETFL);
    errno = saved;
    const char* mode = flags < 0 ? "closed" : access_mode((int)flags);
    if (offset >= 0) {
        snprintf(what, sizeof what, "%s %s 0x%08llx", file, mode, offset);
    } else {
        snprintf(what, sizeof what, "%s %s", file, mode);
    }
    return counted_call_fails(kind, what);
}

static int fd_call_fails(enum call_kind kind, int fd) { return fd_call_fails_at(kind, fd, -1); }

static int stream_call_fails(enum call_kind kind, FILE* stream) {
    if (!counting_wanted()) return 0;
    char what[300];
    describe_stream(stream, what, sizeof what);
    return counted_call_fails(kind, what);
}

static int path_call_fails(enum call_kind kind, const char* path) {
    if (!counting_wanted()) return 0;
    return counted_call_fails(kind, path != NULL ? path : "(null)");
}

// ---------------------------------------------------------------------------------------
// Power cuts on the flash devices.

static int is_flash(int fd) {
    struct stat opened;
    // The C library's calls, not raw system calls: their numbers and struct layouts differ
    // on 32-bit targets, and the preload does not wrap them.
    if (fd < 0 || fstat(fd, &opened) != 0) return 0;
    for (size_t i = 0; i < sizeof k_flash_devices / sizeof k_flash_devices[0]; ++i) {
        struct stat device;
        if (stat(k_flash_devices[i], &device) == 0 &&
            device.st_dev == opened.st_dev && device.st_ino == opened.st_ino) {
            return 1;
        }
    }
    return 0;
}

static void power_cut(void) {
    syscall(SYS_kill, (long)syscall(SYS_getpid), SIGKILL);
    for (;;) pause();
}

// ---------------------------------------------------------------------------------------
// Short and interrupted writes of the files under /tmp.

enum tmp_write_fault { TMP_WRITE_WHOLE, TMP_WRITE_SHORT, TMP_WRITE_INTERRUPTED };

static enum tmp_write_fault tmp_write_fault_for(int fd) {
    unsigned long shorten = setting_number("QUOR_TMP_SHORT_WRITE");
    unsigned long interrupt = setting_number("QUOR_TMP_INTERRUPTED_WRITE");
    if (shorten == 0 && interrupt == 0) return TMP_WRITE_WHOLE;
    char file[200];
    describe_fd(fd, file, sizeof file);
    if (strncmp(file, "/tmp/", 5) != 0) return TMP_WRITE_WHOLE;
    unsigned long n = ++g_tmp_writes;
    enum tmp_write_fault fault =
        n == interrupt ? TMP_WRITE_INTERRUPTED : n == shorten ? TMP_WRITE_SHORT : TMP_WRITE_WHOLE;
    if (fault != TMP_WRITE_WHOLE) {
        note_injected(fault == TMP_WRITE_SHORT ? "tmp-short-write" : "tmp-interrupted-write", n, file);
    }
    return fault;
}

// ---------------------------------------------------------------------------------------
// Start and exit.

static int note_program_segment(struct dl_phdr_info* info, size_t size, void* data) {
    (void)size;
    (void)data;
    // The first object is the program itself.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)* segment = &info->dlpi_phdr[i];
        if (segment->p_type != PT_LOAD || !(segment->p_flags & PF_X)) continue;
        uintptr_t start = info->dlpi_addr + segment->p_vaddr;
        if (g_program_start == 0 || start < g_program_start) g_program_start = start;
        if (start + segment->p_memsz > g_program_end) g_program_end = start + segment->p_memsz;
    }
    return 1;
}

static void take_inherited(void);

static int kind_named(const char* name) {
    for (int i = 0; i < KIND_COUNT; ++i) {
        if (strcmp(name, k_kind_names[i]) == 0) return i;
    }
    return -1;
}

static void choose_fault(struct chosen_fault* fault, const char* kind_setting, const char* at_setting,
                         const char* errno_setting) {
    const char* kind = getenv(kind_setting);
    if (kind == NULL || kind[0] == '\0') return;
    fault->kind = kind_named(kind);
    if (fault->kind < 0) die("fault inject: a fault setting names no kind of call\n");
    fault->at = setting_number(at_setting);
    fault->error = errno_setting != NULL ? (int)setting_number(errno_setting) : 0;
    if (fault->error == 0) fault->error = fault->kind == K_MALLOC ? ENOMEM : EIO;
}

__attribute__((constructor)) static void start_counting(void) {
    ++g_inside;
    choose_fault(&g_faults[0], "QUOR_FAULT_CALL", "QUOR_FAULT_AT", "QUOR_FAULT_ERRNO");
    choose_fault(&g_faults[1], "QUOR_FAULT_ALSO_CALL", "QUOR_FAULT_ALSO_AT", NULL);
    // The counts of each kind, then the count of writes to /tmp files.
    const char* base = getenv(k_base_setting);
    for (int i = 0; base != NULL && i <= KIND_COUNT; ++i) {
        char* end = NULL;
        unsigned long count = strtoul(base, &end, 10);
        if (i < KIND_COUNT) g_counts[i] = count; else g_tmp_writes = count;
        base = *end == ',' ? end + 1 : NULL;
    }
    dl_iterate_phdr(note_program_segment, NULL);
    take_inherited();
    --g_inside;
    g_ready = 1;
}

// Calls visit for every descriptor above the standard ones, the walk's own excepted.
static void each_descriptor(void (*visit)(int fd, const char* report), const char* report) {
    int dir = (int)syscall(SYS_openat, AT_FDCWD, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    char entries[4096];
    long n;
    while ((n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0) {
        for (long at = 0; at < n;) {
            struct dirent64* entry = (struct dirent64*)(entries + at);
            at += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            int fd = atoi(entry->d_name);
            if (fd > 2 && fd != dir) visit(fd, report);
        }
    }
    syscall(SYS_close, dir);
}

static void note_inherited(int fd, const char* report) {
    (void)report;
    if (fd < FD_WATCHED) g_inherited[fd] = 1;
}

static void report_descriptor(int fd, const char* report) {
    if (fd < FD_WATCHED && g_inherited[fd]) return;
    char what[300], line[340];
    describe_fd(fd, what, sizeof what);
    int length = snprintf(line, sizeof line, "fd %d %s\n", fd, what);
    if (length > 0) raw_append(report, line, (size_t)length);
}

// The descriptors open when the run began belong to whoever started it, not to the run.
static void take_inherited(void) {
    const char* list = getenv(k_inherited_setting);
    if (list != NULL) {
        while (*list != '\0') {
            char* end = NULL;
            unsigned long fd = strtoul(list, &end, 10);
            if (end == list) break;
            if (fd < FD_WATCHED) g_inherited[fd] = 1;
            list = *end == ',' ? end + 1 : end;
        }
        return;
    }
    each_descriptor(note_inherited, NULL);
    char text[FD_WATCHED * 5 + 1] = "";
    size_t used = 0;
    for (int fd = 0; fd < FD_WATCHED && used + 6 < sizeof text; ++fd) {
        if (g_inherited[fd]) used += (size_t)snprintf(text + used, sizeof text - used, "%s%d", used ? "," : "", fd);
    }
    setenv(k_inherited_setting, text, 1);
}

// What the process holds: descriptors beyond those it was started with, and the blocks the
// program itself allocated and has not freed.
static void report_holdings(const char* report, const char* closing) {
    char line[400];
    int length = snprintf(line, sizeof line, "process %ld\n", (long)syscall(SYS_getpid));
    raw_append(report, line, (size_t)length);
    each_descriptor(report_descriptor, report);
    for (int i = 0; i < TRACKED_MAX; ++i) {
        if (g_tracked[i].block == NULL) continue;
        length = snprintf(line, sizeof line, "buffer %zu\n", g_tracked[i].size);
        raw_append(report, line, (size_t)length);
    }
    for (int i = 0; i < g_injected; ++i) {
        length = snprintf(line, sizeof line, "injected %.380s\n", g_injected_what[i]);
        if (length > 0) raw_append(report, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    }
    raw_append(report, closing, strlen(closing));
}

__attribute__((destructor)) static void report_at_exit(void) {
    const char* report = getenv("QUOR_FAULT_REPORT");
    if (report == NULL || report[0] == '\0') return;
    ++g_inside;
    report_holdings(report, "exit\n");
    --g_inside;
}

// ---------------------------------------------------------------------------------------
// The calls.

static int mode_argument(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*open_2_fn)(const char*, int);
typedef int (*openat_2_fn)(int, const char*, int);

#define OPEN_BODY(next_name)                     \
    va_list args;                                \
    va_start(args, flags);                       \
    int mode = mode_argument(flags, args);       \
    va_end(args);                                \
    if (open_fails(path, flags)) return -1;      \
    NEXT(open_fn, next_name);                    \
    return next_fn(path, flags, mode)

int open(const char* path, int flags, ...) { OPEN_BODY("open"); }
int open64(const char* path, int flags, ...) { OPEN_BODY("open64"); }

#define OPENAT_BODY(next_name)                   \
    va_list args;                                \
    va_start(args, flags);                       \
    int mode = mode_argument(flags, args);       \
    va_end(args);                                \
    if (open_fails(path, flags)) return -1;      \
    NEXT(openat_fn, next_name);                  \
    return next_fn(dir_fd, path, flags, mode)

int openat(int dir_fd, const char* path, int flags, ...) { OPENAT_BODY("openat"); }
int openat64(int dir_fd, const char* path, int flags, ...) { OPENAT_BODY("openat64"); }

int __open_2(const char* path, int flags) {
    if (open_fails(path, flags)) return -1;
    NEXT(open_2_fn, "__open_2");
    return next_fn(path, flags);
}

int __open64_2(const char* path, int flags) {
    if (open_fails(path, flags)) return -1;
    NEXT(open_2_fn, "__open64_2");
    return next_fn(path, flags);
}

int __openat_2(int dir_fd, const char* path, int flags) {
    if (open_fails(path, flags)) return -1;
    NEXT(openat_2_fn, "__openat_2");
    return next_fn(dir_fd, path, flags);
}

typedef off_t (*lseek_fn)(int, off_t, int);
typedef off64_t (*lseek64_fn)(int, off64_t, int);

off_t lseek(int fd, off_t offset, int whence) {
    if (fd_call_fails_at(K_LSEEK, fd, whence == SEEK_SET ? (long long)offset : -1)) return -1;
    NEXT(lseek_fn, "lseek");
    return next_fn(fd, offset, whence);
}

off64_t lseek64(int fd, off64_t offset, int whence) {
    if (fd_call_fails_at(K_LSEEK, fd, whence == SEEK_SET ? (long long)offset : -1)) return -1;
    NEXT(lseek64_fn, "lseek64");
    return next_fn(fd, offset, whence);
}

typedef ssize_t (*read_fn)(int, void*, size_t);
typedef ssize_t (*read_chk_fn)(int, void*, size_t, size_t);
typedef ssize_t (*write_fn)(int, const void*, size_t);

static void maybe_cut_read(int fd) {
    unsigned long cut = setting_number("QUOR_CUT_READ");
    if (cut != 0 && is_flash(fd) && ++g_flash_reads == cut) power_cut();
}

ssize_t read(int fd, void* data, size_t count) {
    if (counting_wanted()) maybe_cut_read(fd);
    if (fd_call_fails(K_READ, fd)) return -1;
    NEXT(read_fn, "read");
    return next_fn(fd, data, count);
}

ssize_t __read_chk(int fd, void* data, size_t count, size_t room) {
    if (counting_wanted()) maybe_cut_read(fd);
    if (fd_call_fails(K_READ, fd)) return -1;
    NEXT(read_chk_fn, "__read_chk");
    return next_fn(fd, data, count, room);
}

ssize_t write(int fd, const void* data, size_t count) {
    NEXT(write_fn, "write");
    if (counting_wanted()) {
        unsigned long cut = setting_number("QUOR_CUT_WRITE");
        if (cut != 0 && is_flash(fd) && ++g_flash_writes == cut) {
            // A torn write: the power goes while the block is on its way.
            if (setting_number("QUOR_CUT_TORN") != 0) next_fn(fd, data, count / 2);
            power_cut();
        }
    }
    if (fd_call_fails(K_WRITE, fd)) return -1;
    if (counting_wanted()) {
        ++g_inside;
        enum tmp_write_fault fault = tmp_write_fault_for(fd);
        --g_inside;
        if (fault == TMP_WRITE_INTERRUPTED) {
            errno = EINTR;
            return -1;
        }
        if (fault == TMP_WRITE_SHORT && count > 1) count /= 2;
    }
    return next_fn(fd, data, count);
}

typedef int (*close_fn)(int);

int close(int fd) {
    int fails = fd_call_fails(K_CLOSE, fd);
    NEXT(close_fn, "close");
    int result = next_fn(fd);
    if (!fails) return result;
    errno = g_met_errno;
    return -1;
}

typedef FILE* (*fopen_fn)(const char*, const char*);

static int fopen_fails(const char* path, const char* mode) {
    if (!counting_wanted()) return 0;
    char what[320];
    snprintf(what, sizeof what, "%s %s", path != NULL ? path : "(null)", mode != NULL ? mode : "(null)");
    return counted_call_fails(K_FOPEN, what);
}

FILE* fopen(const char* path, const char* mode) {
    if (fopen_fails(path, mode)) return NULL;
    NEXT(fopen_fn, "fopen");
    return next_fn(path, mode);
}

FILE* fopen64(const char* path, const char* mode) {
    if (fopen_fails(path, mode)) return NULL;
    NEXT(fopen_fn, "fopen64");
    return next_fn(path, mode);
}

typedef int (*fseek_fn)(FILE*, long, int);
typedef int (*fseeko_fn)(FILE*, off_t, int);
typedef int (*fseeko64_fn)(FILE*, off64_t, int);

int fseek(FILE* stream, long offset, int whence) {
    if (stream_call_fails(K_FSEEK, stream)) return -1;
    NEXT(fseek_fn, "fseek");
    return next_fn(stream, offset, whence);
}

int fseeko(FILE* stream, off_t offset, int whence) {
    if (stream_call_fails(K_FSEEK, stream)) return -1;
    NEXT(fseeko_fn, "fseeko");
    return next_fn(stream, offset, whence);
}

int fseeko64(FILE* stream, off64_t offset, int whence) {
    if (stream_call_fails(K_FSEEK, stream)) return -1;
    NEXT(fseeko64_fn, "fseeko64");
    return next_fn(stream, offset, whence);
}

typedef size_t (*fread_fn)(void*, size_t, size_t, FILE*);
typedef size_t (*fwrite_fn)(const void*, size_t, size_t, FILE*);

// A failed transfer leaves the stream's error indicator set, as a failing device would.
static void mark_stream_failed(FILE* stream) {
    if (stream != NULL) stream->_flags |= _IO_ERR_SEEN;
}

size_t fread(void* data, size_t size, size_t count, FILE* stream) {
    if (stream_call_fails(K_FREAD, stream)) {
        mark_stream_failed(stream);
        return 0;
    }
    NEXT(fread_fn, "fread");
    return next_fn(data, size, count, stream);
}

size_t fwrite(const void* data, size_t size, size_t count, FILE* stream) {
    if (stream_call_fails(K_FWRITE, stream)) {
        mark_stream_failed(stream);
        return 0;
    }
    NEXT(fwrite_fn, "fwrite");
    return next_fn(data, size, count, stream);
}

// The byte calls reach the file only when the buffer is empty (reading) or full (writing);
// only those calls are counted, so a build that inlines them counts the same.
typedef int (*uflow_fn)(FILE*);
typedef int (*overflow_fn)(FILE*, int);
typedef int (*getc_fn)(FILE*);
typedef int (*putc_fn)(int, FILE*);

static int refill_fails(FILE* stream) {
    if (!stream_call_fails(K_GETC, stream)) return 0;
    mark_stream_failed(stream);
    return 1;
}

static int flush_fails(FILE* stream) {
    if (!stream_call_fails(K_PUTC, stream)) return 0;
    mark_stream_failed(stream);
    return 1;
}

static int buffer_empty(FILE* stream) { return stream->_IO_read_ptr >= stream->_IO_read_end; }
static int buffer_full(FILE* stream) { return stream->_IO_write_ptr >= stream->_IO_write_end; }

int __uflow(FILE* stream) {
    if (refill_fails(stream)) return EOF;
    NEXT(uflow_fn, "__uflow");
    return next_fn(stream);
}

int __overflow(FILE* stream, int byte) {
    if (flush_fails(stream)) return EOF;
    NEXT(overflow_fn, "__overflow");
    return next_fn(stream, byte);
}

#define GETC_BODY(next_name)                                              \
    if (buffer_empty(stream) && refill_fails(stream)) {                  \
        return EOF;                                                       \
    }                                                                     \
    NEXT(getc_fn, next_name);                                             \
    return next_fn(stream)

int getc(FILE* stream) { GETC_BODY("getc"); }
int getc_unlocked(FILE* stream) { GETC_BODY("getc_unlocked"); }
int fgetc(FILE* stream) { GETC_BODY("fgetc"); }

#define PUTC_BODY(next_name)                                             \
    if (buffer_full(stream) && flush_fails(stream)) {                   \
        return EOF;                                                      \
    }                                                                    \
    NEXT(putc_fn, next_name);                                            \
    return next_fn(byte, stream)

int putc(int byte, FILE* stream) { PUTC_BODY("putc"); }
int putc_unlocked(int byte, FILE* stream) { PUTC_BODY("putc_unlocked"); }
int fputc(int byte, FILE* stream) { PUTC_BODY("fputc"); }

typedef int (*fclose_fn)(FILE*);

int fclose(FILE* stream) {
    int fails = stream_call_fails(K_FCLOSE, stream);
    NEXT(fclose_fn, "fclose");
    int result = next_fn(stream);
    if (!fails) return result;
    errno = g_met_errno;
    return EOF;
}

typedef int (*chmod_fn)(const char*, mode_t);
typedef int (*fchmod_fn)(int, mode_t);

int chmod(const char* path, mode_t mode) {
    if (path_call_fails(K_CHMOD, path)) return -1;
    NEXT(chmod_fn, "chmod");
    return next_fn(path, mode);
}

int fchmod(int fd, mode_t mode) {
    if (fd_call_fails(K_CHMOD, fd)) return -1;
    NEXT(fchmod_fn, "fchmod");
    return next_fn(fd, mode);
}

typedef int (*rename_fn)(const char*, const char*);

int rename(const char* from, const char* to) {
    if (counting_wanted()) {
        char what[600];
        snprintf(what, sizeof what, "%s %s", from != NULL ? from : "(null)", to != NULL ? to : "(null)");
        if (counted_call_fails(K_RENAME, what)) return -1;
    }
    NEXT(rename_fn, "rename");
    return next_fn(from, to);
}

typedef int (*mkstemp_fn)(char*);

int mkstemp(char* template_path) {
    if (path_call_fails(K_MKSTEMP, template_path)) return -1;
    NEXT(mkstemp_fn, "mkstemp");
    return next_fn(template_path);
}

int mkstemp64(char* template_path) {
    if (path_call_fails(K_MKSTEMP, template_path)) return -1;
    NEXT(mkstemp_fn, "mkstemp64");
    return next_fn(template_path);
}

// ---------------------------------------------------------------------------------------
// The coverage counters. A build with gcov's counters writes them out at exit, and before
// an execv, through the same calls as the program: open, stream calls and malloc. A fault
// injected there would hit the counters' files, not the updater, and its counting would
// move every later count. gcov begins to write by asking for GCOV_PREFIX_STRIP, and nothing
// of the program runs after that but the execv it may precede: from that question to the
// execv, or to the end, calls pass uncounted.

extern char** environ;

static int g_writing_coverage;

static void coverage_written(void) {
    if (!g_writing_coverage) return;
    g_writing_coverage = 0;
    --g_inside;
}

// A lookup of our own: the C library's would be one more symbol to find while the dynamic
// loader may itself ask for variables.
char* getenv(const char* name) {
    if (strcmp(name, "GCOV_PREFIX_STRIP") == 0 && !g_writing_coverage) {
        g_writing_coverage = 1;
        ++g_inside;
    }
    size_t length = strlen(name);
    for (char** entry = environ; entry != NULL && *entry != NULL; ++entry) {
        if (strncmp(*entry, name, length) == 0 && (*entry)[length] == '=') return *entry + length + 1;
    }
    return NULL;
}

typedef int (*execv_fn)(const char*, char* const[]);

int execv(const char* path, char* const argv[]) {
    coverage_written();
    if (path_call_fails(K_EXECV, path)) return -1;
    NEXT(execv_fn, "execv");
    ++g_inside;
    char counts[(KIND_COUNT + 1) * 21 + 1];
    size_t used = 0;
    for (int i = 0; i < KIND_COUNT; ++i) {
        used += (size_t)snprintf(counts + used, sizeof counts - used, i == 0 ? "%lu" : ",%lu", g_counts[i]);
    }
    snprintf(counts + used, sizeof counts - used, ",%lu", g_tmp_writes);
    setenv(k_base_setting, counts, 1);
    // The staged updater gets every descriptor still open here: the hand-over must leave none.
    const char* report = getenv("QUOR_FAULT_REPORT");
    if (report != NULL && report[0] != '\0') report_holdings(report, "execv\n");
    --g_inside;
    return next_fn(path, argv);
}

// ---------------------------------------------------------------------------------------
// malloc and free. While dlsym looks up the next malloc it may itself allocate; those few
// blocks come from a small arena of ours and are never given back.

typedef void* (*malloc_fn)(size_t);
typedef void (*free_fn)(void*);

static char g_arena[8192] __attribute__((aligned(16)));
static size_t g_arena_used;
static int g_resolving;

static void* arena_block(size_t size) {
    size_t rounded = (size + 15) & ~(size_t)15;
    if (g_arena_used + rounded > sizeof g_arena) return NULL;
    void* block = g_arena + g_arena_used;
    g_arena_used += rounded;
    return block;
}

static int from_program(const void* caller) {
    uintptr_t at = (uintptr_t)caller;
    return at >= g_program_start && at < g_program_end;
}

static void track(void* block, size_t size) {
    for (int i = 0; i < TRACKED_MAX; ++i) {
        if (g_tracked[i].block == NULL) {
            g_tracked[i].block = block;
            g_tracked[i].size = size;
            return;
        }
    }
}

static void untrack(void* block) {
    for (int i = 0; i < TRACKED_MAX; ++i) {
        if (g_tracked[i].block == block) {
            g_tracked[i].block = NULL;
            return;
        }
    }
}

static malloc_fn g_next_malloc;
static free_fn g_next_free;

// Both at once: dlsym may allocate and free while it looks them up, and those calls must
// neither look up again nor reach an allocator that is not there yet.
static void resolve_allocator(void) {
    if (g_resolving) return;
    g_resolving = 1;
    malloc_fn found_malloc = (malloc_fn)dlsym(RTLD_NEXT, "malloc");
    free_fn found_free = (free_fn)dlsym(RTLD_NEXT, "free");
    g_resolving = 0;
    if (found_malloc == NULL || found_free == NULL) die("fault inject: a libc symbol is missing\n");
    g_next_free = found_free;
    g_next_malloc = found_malloc;
}

void* malloc(size_t size) {
    if (g_next_malloc == NULL) {
        resolve_allocator();
        if (g_next_malloc == NULL) return arena_block(size);
    }
    void* caller = __builtin_return_address(0);
    if (counting_wanted()) {
        char what[64];
        snprintf(what, sizeof what, "%zu %s", size, from_program(caller) ? "program" : "library");
        if (counted_call_fails(K_MALLOC, what)) return NULL;
    }
    void* block = g_next_malloc(size);
    if (block != NULL && g_ready && !g_inside && from_program(caller)) track(block, size);
    return block;
}

void free(void* block) {
    if (block == NULL) return;
    if ((char*)block >= g_arena && (char*)block < g_arena + sizeof g_arena) return;
    if (g_next_free == NULL) {
        resolve_allocator();
        // Freed by dlsym while the allocator is being looked up: a few bytes stay.
        if (g_next_free == NULL) return;
    }
    untrack(block);
    g_next_free(block);
}
