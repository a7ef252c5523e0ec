// quor_mkpacket: writes *.pTFT packets for the updater, well-formed or broken on purpose,
// lists what a packet file holds, and checks whether the board would take it.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "quor_version.h"
#include "signing.h"

namespace {

// One string, so that strings(1) finds the version in the binary.
constexpr const char k_program_version[] = "quor_mkpacket " QUOR_VERSION;

struct help_line {
    bool needs_signing;  // shown only by a builder that can sign
    const char* text;
};

const help_line k_help[] = {
    {false, "usage: quor_mkpacket -o OUT.pTFT [options] [components]"},
    {false, "       quor_mkpacket --list FILE"},
    {false, "       quor_mkpacket --check FILE [UPDATER OPTIONS]"},
    {false, "       quor_mkpacket --version"},
    {true, "       quor_mkpacket --list FILE --key PUBLIC"},
    {true, "       quor_mkpacket --check FILE --key PUBLIC [UPDATER OPTIONS]"},
    {true, "       quor_mkpacket --gen-key NAME"},
    {false, ""},
    {false, "Writes a packet file for quor_fwupd: the 60-byte header, the KVT_FS area when one is"},
    {false, "given, then the MH area with its directory and the payloads. Components go into the"},
    {false, "directory in command-line order. Unless a \"uart\" component is given (or --no-uart),"},
    {false, "an empty \"uart\" entry comes first, as the updater requires. A packet that the board"},
    {false, "would refuse is not written: a \"linx\", \"rtfs\" or \"eras\" range outside the flash"},
    {false, "areas (0xF0100000 to 0xF03FFFFF, 0xF0400000 to 0xF07FFFFF), a firmware image whose words"},
    {false, "do not sum to 0, more than 32 entries. Only the options for broken packets make those."},
    {false, ""},
    {false, "Header:"},
    {false, "  -o, --output FILE        the packet file to write"},
    {false, "  --version TEXT           packet version, up to 4 bytes (default 1.00); --version alone"},
    {false, "                           prints the program's version"},
    {false, "  --hardware HH:HH:HH:HH   the four hardware bytes in hex (default 00:00:00:00)"},
    {false, "  --kvt-fs FILE            raw KVT_FS area (\"LZ77\" and the coded stream), placed after the header"},
    {false, "  --kvt-image FILE         KVT_FS area compressed from the firmware image FILE, with the 12"},
    {false, "                           bytes that the updater drops in front of it"},
    {false, "  --kvt-fix-sum            with --kvt-image: fill the image with zero bytes to a whole number"},
    {false, "                           of 32-bit words and append the big-endian word that makes the sum"},
    {false, "                           of its words 0, so that the updater accepts it"},
    {false, ""},
    {false, "Components:"},
    {false, "  --uart FILE              \"uart\" entry with FILE as its payload"},
    {false, "  --vers TEXT              \"vers\" entry with TEXT as its payload (no NUL added)"},
    {false, "  --fwup FILE              \"fwup\" entry: an updater program"},
    {false, "  --image TAG:FLASH:FILE   image entry (TAG linx or rtfs) for flash address FLASH"},
    {false, "  --erase FLASH:LEN        \"eras\" entry: LEN bytes of flash from FLASH"},
    {false, "  --component TAG:FLASH:FILE  entry with any four-byte TAG"},
    {false, "  --no-uart                no implicit \"uart\" entry"},
    {true, ""},
    {true, "Signing (Ed25519 over the header, the KVT_FS area, every entry and BLAKE2b-256 hashes"},
    {true, "of the payloads; the signed updater takes nothing else):"},
    {true, "  --sign SECRET            add a \"sign\" entry last, signed with the key file SECRET"},
    {true, "  --gen-key NAME           write the key pair NAME.key (secret, mode 0600) and NAME.pub"},
    {true, "  --list FILE --key PUBLIC list FILE and check its signature with the key file PUBLIC"},
    {true, "                           (exit 3 when it does not verify)"},
    {false, ""},
    {false, "Broken packets (INDEX counts directory entries from 0, the implicit \"uart\" included):"},
    {false, "  --magic TEXT             header magic instead of \"Quor KVT\" (up to 8 bytes, NUL-padded)"},
    {false, "  --kvt-fs-offset N, --kvt-fs-len N, --mh-offset N, --mh-len N"},
    {false, "                           raw header values; the areas stay where they are"},
    {false, "  --no-terminator          end the directory without its all-zero entry"},
    {false, "  --no-directory           no MH area at all (mh_offset 0)"},
    {false, "  --truncate N             cut the finished file to N bytes"},
    {false, "  --bad-md5 INDEX          flip one bit of the entry's digest"},
    {false, "  --set INDEX:FIELD=VALUE  raw entry field: offs, len or flash (a number), md5 (32 hex digits)"},
    {false, "  --allow-bad-sum          with --kvt-image: keep an image whose words do not sum to 0"},
    {false, ""},
    {false, "Reading packets:"},
    {false, "  --list FILE              print the header and the directory, checking each digest"},
    {false, "  --check FILE [UPDATER OPTIONS]"},
    {false, "                           read FILE as the updater does and print, one line each, what"},
    {false, "                           the board would refuse or stumble on; with the options a script"},
    {false, "                           passes the updater (-exec=ID, -exec_all, -version=V, -kvt=FILE,"},
    {false, "                           -list), also what the run programs and the exit value it ends with"},
    {false, ""},
    {false, "Numbers are decimal or 0x hex. TAG, TEXT and the magic take the escapes \\\\, \\0 and \\xNN."},
    {false, "Exit values: 0 done, 1 a file could not be read or written, 2 a usage error or a packet"},
    {false, "the board would refuse. --list and --check: 0 the board takes the packet, 1 it refuses"},
    {false, "or fails something, 2 the file is no packet or cannot be read."},
    {false, ""},
    {false, "Examples:"},
    {false, "  quor_mkpacket -o update.pTFT --version 3.01 --vers 3.01a \\"},
    {false, "      --image linx:0xF0100000:kernel.bin --image rtfs:0xF0400000:rootfs.bin"},
    {false, "  quor_mkpacket -o wipe.pTFT --erase 0xF0700000:0x20000"},
    {false, "  quor_mkpacket -o bad.pTFT --image linx:0xF0100000:kernel.bin --bad-md5 1"},
    {false, "  quor_mkpacket -o notuart.pTFT --no-uart --component 'u\\x00rt:0:data.bin'"},
    {false, "  quor_mkpacket --list update.pTFT"},
    {false, "  quor_mkpacket --check update.pTFT -version=3.00c -exec_all"},
};

void print_help() {
    for (const help_line& line : k_help) {
        if (!line.needs_signing || signing_available()) printf("%s\n", line.text);
    }
}

void print_version() { printf("%s\n", k_program_version); }

int run(int argc, char** argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        print_help();
        return EXIT_DONE;
    }
    // Alone, --version tells the program's version; followed by a value it sets the packet's.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        print_version();
        return EXIT_DONE;
    }
    if (argc >= 2 && strcmp(argv[1], "--check") == 0) {
        if (argc < 3) return usage_error("--check needs a packet file");
        int first_option = 3;
        const char* key_path = nullptr;
        if (argc >= 5 && strcmp(argv[3], "--key") == 0) {
            key_path = argv[4];
            first_option = 5;
        }
        return check_command(argv[2], key_path, std::vector<std::string>(argv + first_option, argv + argc));
    }
    if (argc == 3 && strcmp(argv[1], "--gen-key") == 0) return keys_command(argv[2]);
    if (argc == 5 && strcmp(argv[1], "--list") == 0 && strcmp(argv[3], "--key") == 0)
        return list_command(argv[2], argv[4]);
    if (argc == 3 && strcmp(argv[1], "--list") == 0) return list_command(argv[2], nullptr);
    return build_command(argc, argv);
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
