// Reads a packet the way the updater does, without its messages and without touching a
// device or /tmp, and follows a run of the updater on the board through it: what the board
// would refuse or stumble on, which components the run programs, and the exit value it ends
// with. The rules are the updater's own (src/); this file only applies them to the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/rules.h"
#include "elf_identity.h"
#include "packet/packet.h"
#include "packet_builder.h"
#include "signing.h"

// The updater's command line as a script passes it, read with the updater's parse_option.
struct updater_options {
    std::vector<std::string> args;  // after the program's name, the checked packet's name among them
    std::string packet_name;        // the argument that names the checked packet
    // What the updater makes of the options, up to the first one it refuses.
    bool list = false;
    std::optional<std::string> kvt_out;
    std::array<char, TAG_SIZE> exec_id{};  // four zero bytes select nothing
    bool exec_all = false;
    std::optional<std::string> min_version;
    std::optional<size_t> refused_at;      // the argument that ends the run with the usage text
};

// The name under which the check refers to the packet when the caller gives none.
constexpr const char* DEFAULT_PACKET_NAME = "packet.pTFT";

// Takes the updater's arguments in order, options and file names alike. An argument equal to
// packet_name is the checked packet; when none is, the packet's name follows the last one.
updater_options parse_updater_options(const std::vector<std::string>& args,
                                      const std::string& packet_name = DEFAULT_PACKET_NAME);

// What the board runs the updater on. The prediction is for the board; a host that runs the
// updater itself differs where its addresses are wider.
struct board_model {
    bool wide_addresses = false;  // true: a 64-bit host, where an allocation of 2 GiB or more succeeds
    // The board runs programs for 32-bit ARM and for the machine the check runs on (a simulated
    // board runs there), and those of this machine too, where it emulates one (is_elf: given).
    elf_identity also_runs;
    // An updater built with a trusted key acts only on a packet whose signature verifies.
    bool trusts_key = false;
    bool signature_verifies = false;
    std::string signature_line;   // what the packet's "sign" entry says, or empty
    // The board maker's build: the hardware identities its updater takes (empty: a packet for
    // any hardware), and whether it checks the whole packet before it acts on any of it.
    std::vector<hardware_id> hardware;
    bool checks_first = false;  // built with the check before acting (--check-first); a key implies it
};

// Every signed build checks first.
inline bool board_checks_first(const board_model& board) { return board.checks_first || board.trusts_key; }
// A build with any of the board maker's options checks the packet before it acts, where the
// default build goes on with whatever the reader left.
inline bool board_is_makers_build(const board_model& board) {
    return board_checks_first(board) || !board.hardware.empty();
}

// The board, its updater built with key among its trusted keys (none: an updater without
// keys, which only lists the signature); a key makes it a check-first build. The rest of the
// board is build's.
board_model board_trusting(const bytes& file, const public_key* key, board_model build = {});

enum class finding_level { note, warning, error };

struct finding {
    finding_level level;
    std::string text;
    int entry = -1;  // the directory entry it is about (the first one its text names), or -1
};

// What became of a directory entry's payload as the updater would read it.
enum class payload_state {
    none,            // an "eras" entry: its len is a flash range, there is no payload
    sound,           // inside the file, and its digest matches
    empty,           // len 0, which the updater never reads whole
    past_end,        // runs past the end of the file
    digest_differs,  // read whole, but its digest is not the entry's
};

struct checked_entry {
    mh_entry entry;
    uint32_t position;  // its payload's file offset: mh_offset plus offs, in 32 bits
    payload_state payload;
};

// Where and why the directory reader stopped.
enum class directory_end {
    none,            // mh_offset 0, or a refused header: nothing is read
    terminator,      // the all-zero entry: the directory is complete
    cut_short,       // the file ends before a whole entry
    not_uart_first,  // the first entry is not "uart": the packet is refused
    too_many,        // a 33rd entry that is not the terminator
};

// What the run does with one selected component, in the order it does it.
enum class plan_action { programs, erases, fails };

struct planned_component {
    plan_action action;
    int entry;                 // its index in the directory
    uint32_t flash;
    uint32_t len;
    std::string device;        // the flash device the range lies on; empty when it fits no area
    uint32_t device_offset;    // where the range starts on that device
    bool has_payload;          // an image, whose bytes come from the packet
    uint32_t packet_offset;    // where they lie in the packet file
};

struct packet_check {
    bool is_packet = true;               // false: shorter than the header, or a wrong magic
    // What the reader read: the header as the updater decodes it (all zero when refused), the
    // entries it keeps, and where the directory ends.
    kvt_header header{};
    std::vector<checked_entry> entries;
    directory_end end = directory_end::none;
    uint64_t end_at = 0;                 // file offset of the entry the reader stopped at
    std::vector<finding> findings;       // the packet's first, then the run's in the order it meets them
    std::vector<std::string> programmed; // what the run programs, one line per component
    std::vector<planned_component> plan; // the same, field by field
    int status = 0;                      // the run status that reaches the final stage
    int exit_value = 0;                  // what the updater returns: 0 to 4, 256 plus the status, or -1
    bool exit_value_known = true;        // false: a program other than this updater decides it
};

// Why the flash map holds no area for len bytes at flash; empty when one does.
std::string flash_range_fault(uint32_t flash, uint32_t len);

packet_check check_packet(const bytes& file, const updater_options& options, const board_model& board = {});

// What the calling shell sees of the updater's exit value.
inline int shell_exit_value(const packet_check& check) { return check.exit_value & 0xFF; }

// 0: the board takes the packet; 1: it refuses or fails something, or a program other than
// this updater decides the outcome; 2: not a packet at all.
int check_verdict(const packet_check& check);
