// The commands of quor_mkpacket, one file each; quor_mkpacket.cpp picks one.
#pragma once

#include <string>
#include <vector>

#include "packet_check.h"
#include "signing.h"

// -o OUT.pTFT [options] [components]: builds a packet from the whole command line.
int build_command(int argc, char** argv);
// Whether the building option NAME (long or short) is followed by a value of its own, so
// that the dispatcher can tell a value from an option; false for a name it does not know.
bool build_option_takes_value(const std::string& name);
// --list FILE [--key PUBLIC] [--hardware LIST] [--check-first] [--json]; build holds the
// board's updater as --hardware and --check-first describe it.
int list_command(const std::string& path, const char* key_path, const board_model& build, bool json);
// --check FILE [--key PUBLIC] [--hardware LIST] [--check-first] [--json] [UPDATER OPTIONS]
int check_command(const std::string& path, const char* key_path, const board_model& build,
                  const std::vector<std::string>& updater_args, bool json);
// What --list and --check read first: the packet file whole and, with key_path, the public
// key. EXIT_DONE, or a value other than that once the reason is reported.
int read_packet_and_key(const std::string& path, const char* key_path, bytes* file, public_key* key);
// --gen-key NAME
int keys_command(const std::string& name);
// --sign-packet IN -o OUT --sign SECRET, --to-sign IN -o MESSAGE,
// --attach-signature IN SIGNATURE --key PUBLIC -o OUT: the whole command line.
int signing_command(int argc, char** argv);
