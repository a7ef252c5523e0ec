// A medium that answers a second read differently, preloaded into the updater on the
// simulated board: the packet file named by QUOR_CHANGING_FILE (the path exactly as the
// updater opens it) is served through a stream whose byte at file offset QUOR_CHANGING_AT
// comes as stored on the first read that reaches it and inverted on every later one. With
// QUOR_CHANGING_END, the file is cut at that offset from the second read that reaches over
// it on: the first such read finds the file whole, the second one and every read after it
// find it ending there. Every other file opens as usual. The stream reads with raw system calls, so a run
// with this library makes the same library calls as one without it, apart from the one
// fopen it takes over.
#undef _FILE_OFFSET_BITS
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef FILE* (*fopen_fn)(const char*, const char*);

struct medium {
    int fd;
    int64_t position;
    int64_t change_at;
    int reads_of_byte;    // reads that reached the changing byte so far
    int64_t cut_at;       // where the file ends once it is cut; -1: never
    int reads_over_cut;   // reads that reached over cut_at so far
    int cut;
};

static struct medium g_medium;

static int64_t setting(const char* name) {
    const char* text = getenv(name);
    return text == NULL ? -1 : strtoll(text, NULL, 0);
}

static ssize_t read_medium(void* cookie, char* buffer, size_t size) {
    struct medium* m = cookie;
    if (m->cut_at >= 0 && m->position <= m->cut_at && m->cut_at < m->position + (int64_t)size &&
        m->reads_over_cut++ > 0) {
        m->cut = 1;
    }
    if (m->cut) {
        if (m->position >= m->cut_at) return 0;
        if ((int64_t)size > m->cut_at - m->position) size = (size_t)(m->cut_at - m->position);
    }
    ssize_t got = (ssize_t)syscall(SYS_pread64, m->fd, buffer, size, (off_t)m->position);
    if (got <= 0) return got;
    if (m->position <= m->change_at && m->change_at < m->position + got && m->reads_of_byte++ > 0) {
        buffer[m->change_at - m->position] = (char)~buffer[m->change_at - m->position];
    }
    m->position += got;
    return got;
}

static int seek_medium(void* cookie, off64_t* offset, int whence) {
    struct medium* m = cookie;
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->position : (int64_t)syscall(SYS_lseek, m->fd, 0L, SEEK_END);
    if (base < 0 || base + *offset < 0) {
        errno = EINVAL;
        return -1;
    }
    m->position = base + *offset;
    *offset = m->position;
    return 0;
}

static int close_medium(void* cookie) {
    struct medium* m = cookie;
    return (int)syscall(SYS_close, m->fd);
}

static FILE* open_changing(const char* path, const char* mode, const char* real_name) {
    const char* changing = getenv("QUOR_CHANGING_FILE");
    if (changing == NULL || strcmp(path, changing) != 0 || strchr(mode, 'r') == NULL) {
        fopen_fn next = (fopen_fn)dlsym(RTLD_NEXT, real_name);
        return next(path, mode);
    }
    int fd = (int)syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return NULL;
    g_medium.fd = fd;
    g_medium.position = 0;
    g_medium.change_at = setting("QUOR_CHANGING_AT");
    g_medium.reads_of_byte = 0;
    g_medium.cut_at = setting("QUOR_CHANGING_END");
    g_medium.reads_over_cut = 0;
    g_medium.cut = 0;
    cookie_io_functions_t functions = {read_medium, NULL, seek_medium, close_medium};
    return fopencookie(&g_medium, mode, functions);
}

FILE* fopen(const char* path, const char* mode) { return open_changing(path, mode, "fopen"); }
FILE* fopen64(const char* path, const char* mode) { return open_changing(path, mode, "fopen64"); }
