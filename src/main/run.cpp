#include "main/run.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "flash/components.h"
#include "lz/extract.h"
#include "options.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "packet/listing.h"
#include "packet/packet.h"
#include "status.h"
#include "trace/trace.h"
#ifdef QUOR_SIGNED
#include "sign/packet_signature.h"
#endif

int g_list = 0;
const char* g_kvt_out = nullptr;
char g_exec_id[TAG_SIZE] = {0, 0, 0, 0};
int g_exec_all = 0;
const char* g_min_version = nullptr;

namespace {

bool starts_with(const char* text, const char* prefix) { return strncmp(text, prefix, strlen(prefix)) == 0; }

// Takes one option (the text after its '-'); false when it is not a valid option.
bool parse_option(const char* option) {
    if (strcmp(option, "list") == 0) {
        g_list = 1;
    } else if (starts_with(option, "kvt=")) {
        g_kvt_out = option + 4;
    } else if (starts_with(option, "exec=")) {
        const char* id = option + 5;
        // Exactly four bytes are taken; a shorter value would reach past its end.
        if (strnlen(id, TAG_SIZE) < TAG_SIZE) return false;
        memcpy(g_exec_id, id, TAG_SIZE);
    } else if (strcmp(option, "exec_all") == 0) {
        g_exec_all = 1;
    } else if (starts_with(option, "version=")) {
        g_min_version = option + 8;
    } else {
        return false;
    }
    return true;
}

// Returns false when the run must end at once; *status then holds ST_USAGE.
bool parse_arguments(int argc, char** argv, int* status) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (!parse_option(arg + 1)) {
                debug_trace("[fwu] ***E: invalid argument: '%s'\n", arg + 1);
                print_usage();
                *status = ST_USAGE;
                return false;
            }
        } else if (g_fin != nullptr) {
            debug_trace("[fwu] ***E: second directory parameter: '%s'\n", arg);
            print_usage();
            *status = ST_USAGE;
            return false;
        } else {
            *status = open_packet_file(arg);
        }
    }
    return true;
}

// Phases 3 to 9. Returns the run status that reaches the final stage.
int run_phases(int argc, char** argv, int status) {
    if (g_fin == nullptr) {
        debug_trace("[fwu] ***E: cannot open packet file\n");
        print_usage();
        return ST_USAGE;
    }

    if (g_kvt_header.mh_offset != 0) {
        status = read_mh_directory();
        if (status != ST_OK) return status;
    }
#ifdef QUOR_SIGNED
    // A signed build acts on nothing that its trusted keys have not signed.
    status = verify_packet_signature(argv[0]);
    if (status != ST_OK) return status;
#endif

    const mh_entry* fwup = find_mh_entry("fwup");
    if (fwup != nullptr && strcmp(argv[0], FWUPD_STAGING_PATH) != 0) {
        status = handle_fwup_record(fwup, argc, argv);
        if (status == ST_OK) return status;
    }

    if (g_list) list_packet();

    if (g_kvt_out != nullptr) {
        if (g_kvt_header.kvt_fs_offset == 0) {
            debug_trace("[fwu] ***W: no KVT software found in packet\n");
        } else {
            status = extract_kvt_file();
            if (status != ST_OK) return status;
        }
    }

    const mh_entry* vers = find_mh_entry("vers");
    if (g_min_version != nullptr && vers != nullptr) {
        status = check_version_record(vers, g_min_version);
        if (status != ST_OK) return status;
    }

    return execute_components(status);
}

}  // namespace

int exit_value_for_status(int status) {
    int exit_value = 0;
    if (!mapped_exit_value(status, &exit_value)) debug_trace("[fwu] ***E: unexpected return code %d\n", status);
    return exit_value;
}

void print_usage() {
    static const char* const lines[] = {
        "\nquor_fwupd: Quor Firmware update",
        "Copyright (c) 2026 the quor_fwupd developers",
        "\nusage: quor_fwupd [options] filename",
        "  options:",
        "    -list            lists all components",
        "    -kvt=<filename>  decompress KVT firmware to <filename>",
        "    -exec=<part_id>  execute specified component",
        "    -exec_all        execute all dorvanta components",
        "    -version=<x.yyb> exec only, if the version record is greater then this argument",
        "  filename is a *.pTFT packet file.",
        "\nsample: quor_fwupd -version=3.00c -exec_all -kvt=/tmp/kvt.dat /mnt/usb1/sda1/test.pTFT",
    };
    for (const char* line : lines) puts(line);
    putchar('\n');
}

int fwupd_main(int argc, char** argv) {
    // Started with an empty argument vector, the program still has a name to report.
    static char empty_name[] = "";
    static char* fallback_argv[] = {empty_name, nullptr};
    if (argc < 1) {
        argc = 1;
        argv = fallback_argv;
    }
    open_core_device();

    int status = ST_OK;
    if (parse_arguments(argc, argv, &status)) status = run_phases(argc, argv, status);

    if (g_fin != nullptr) {
        fclose(g_fin);
        g_fin = nullptr;
    }

    int exit_value;
    if (g_recursive) {
        debug_trace("[fwu] recursive calling '%s'...\n", g_exec_argv[0]);
        fflush(stdout);
        close_core_device();
        exit_value = execv(g_exec_argv[0], g_exec_argv);
    } else {
        exit_value = exit_value_for_status(status);
    }

    debug_trace("[fwu] '%s' returning %d to shell\n", argv[0], exit_value);
    close_core_device();
    return exit_value;
}
