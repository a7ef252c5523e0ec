#include "main/run.h"

#include <cstdio>
#include <unistd.h>

#include "build_hooks.h"
#include "flash/components.h"
#include "lz/extract.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "options.h"
#include "packet/listing.h"
#include "packet/packet.h"
#include "status.h"
#include "trace/trace.h"

// The run, in its fixed order:
//   1. open the core device;
//   2. parse the arguments, opening the packet file where it is named;
//   3. end with the usage text when no packet file is open;
//   4. read the directory;
//   5. hand the run over to the packet's own updater, when it carries one;
//   6. list the packet (-list);
//   7. expand the firmware image (-kvt=);
//   8. apply the version gate (-version=);
//   9. program the selected components (-exec=, -exec_all);
//  10. the final stage: close the packet, then start the staged updater or map the run
//      status to the exit value, and write the closing line.

namespace {

// Returns false when the run must end at once; *status then holds ST_USAGE.
bool parse_arguments(int argc, char** argv, int* status) {
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        if (arg[0] == '-') {
            if (!parse_option(arg + 1, &g_options)) {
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

// Steps 3 to 9. Returns the run status that reaches the final stage.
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
    // A board maker's build refuses here, before it acts, every packet that its rules refuse:
    // another board's, a damaged one, one that is not newer, one that its keys did not sign.
    int check_status = check_before_acting(argv[0], status);
    if (check_status != ST_OK) return check_status;

    const mh_entry* fwup = find_mh_entry(TAG_FWUP);
    if (fwup != nullptr && !is_staged_copy(argv[0])) {
        status = handle_fwup_record(fwup, argc, argv);
        if (status == ST_OK) return status;
        // A packet whose updater cannot be staged is still worth applying: this program
        // can do all of it itself, and a board whose /tmp is full or whose packet carries
        // a damaged updater must still take its flash images. The failure's status stays
        // for the script unless a later step succeeds.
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

    const mh_entry* vers = find_mh_entry(TAG_VERS);
    if (g_min_version != nullptr && vers != nullptr) {
        status = apply_version_gate(vers, g_min_version);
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

    if (g_fin != nullptr) close_packet_file();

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
