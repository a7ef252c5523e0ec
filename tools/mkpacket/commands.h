// The commands of quor_mkpacket, one file each; quor_mkpacket.cpp picks one.
#pragma once

#include <string>
#include <vector>

// -o OUT.pTFT [options] [components]: builds a packet from the whole command line.
int build_command(int argc, char** argv);
// --list FILE [--key PUBLIC]
int list_command(const std::string& path, const char* key_path);
// --check FILE [--key PUBLIC] [UPDATER OPTIONS]
int check_command(const std::string& path, const char* key_path, const std::vector<std::string>& updater_args);
// --gen-key NAME
int keys_command(const std::string& name);
