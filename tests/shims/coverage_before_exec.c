// Linked into the updater of a coverage build only (QUOR_COVERAGE), around its execv: a
// process that hands the run over never reaches the exit at which gcov writes its counters
// out, so they are written just before the call, and counted afresh when the call fails.
int __real_execv(const char* path, char* const argv[]);
void __gcov_dump(void);
void __gcov_reset(void);

int __wrap_execv(const char* path, char* const argv[]) {
    __gcov_dump();
    int result = __real_execv(path, argv);
    __gcov_reset();
    return result;
}
