// Starts the program with an empty argument vector, argc 0 and argv[0] NULL: what a program
// that calls execve(path, {NULL}, envp) hands over where the kernel passes such a vector on
// as it is (Linux before 5.18; later kernels put one empty string in it).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

typedef int (*main_fn)(int, char**, char**);
typedef int (*start_main_fn)(main_fn, int, char**, void (*)(void), void (*)(void), void (*)(void), void*);

int __libc_start_main(main_fn main, int argc, char** argv, void (*init)(void), void (*fini)(void),
                      void (*rtld_fini)(void), void* stack_end) {
    start_main_fn next = (start_main_fn)dlsym(RTLD_NEXT, "__libc_start_main");
    if (next == NULL) {
        static const char message[] = "empty argv: __libc_start_main is missing\n";
        syscall(SYS_write, 2, message, sizeof message - 1);
        abort();
    }
    // The environment follows the vector's terminating NULL, where the C library looks for
    // it: a vector that starts at that NULL is empty and leaves the environment in its place.
    return next(main, 0, argv + argc, init, fini, rtld_fini, stack_end);
}
