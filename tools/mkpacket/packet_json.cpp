#include "packet_json.h"

#include <cstdio>
#include <cstring>

#include "cli.h"
#include "json_writer.h"
#include "md5/md5.h"

const char* level_text(finding_level level) {
    switch (level) {
        case finding_level::error: return "error";
        case finding_level::warning: return "warning";
        default: return "note";
    }
}

// Expects the verdict that check_verdict gave for this same check. One verdict number covers both
// a refusal and a run handed to another program, and exit_value_known tells them apart.
const char* verdict_text(const packet_check& check, int verdict) {
    switch (verdict) {
        case EXIT_PACKET_GOOD: return "the board takes it";
        case EXIT_PACKET_FAULT:
            return check.exit_value_known ? "the board refuses it or fails part of it"
                                          : "the board hands the run to a program whose outcome this check cannot tell";
        default: return "not a packet";
    }
}

// Escapes the backslash so that an escape in the result cannot be confused with the packet's own
// bytes. Unlike printable, it leaves a double quote as it is.
std::string listing_text(const void* data, size_t size) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        // Room for the longest piece, the four characters of an escape such as \x1f, and the
        // closing NUL.
        char piece[5];
        if (in[i] >= 0x20 && in[i] < 0x7F && in[i] != '\\') snprintf(piece, sizeof piece, "%c", in[i]);
        else snprintf(piece, sizeof piece, "\\x%02x", in[i]);
        text += piece;
    }
    return text;
}

namespace {

std::string hex_text(const void* data, size_t size) {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        char piece[3];
        snprintf(piece, sizeof piece, "%02x", in[i]);
        text += piece;
    }
    return text;
}

// {"text": ..., "hex": ...}, the hex only where the text had to escape a byte.
void bytes_member(json_writer* w, const char* name, const void* data, size_t size) {
    // A plain byte gives one character and an escaped one gives four, so the lengths differ
    // exactly when something was escaped. The three bytes K, V and NUL give KV\x00, six
    // characters, and so the hex is added.
    std::string text = listing_text(data, size);
    json_open_object(w, name);
    json_string(w, "text", text);
    if (text.size() != size) json_string(w, "hex", hex_text(data, size));
    json_close_object(w);
}

// Writes the member in both cases, so a reader can tell an unknown value from a real 0.
void number_or_null(json_writer* w, const char* name, bool known, int64_t value) {
    if (known) json_number(w, name, value);
    else json_null(w, name);
}

const char* payload_name(payload_state state) {
    switch (state) {
        case payload_state::sound: return "sound";
        case payload_state::empty: return "empty";
        case payload_state::past_end: return "past_end";
        case payload_state::digest_differs: return "digest_differs";
        default: return "none";
    }
}

const char* end_name(directory_end end) {
    switch (end) {
        case directory_end::terminator: return "terminator";
        case directory_end::cut_short: return "cut_short";
        case directory_end::not_uart_first: return "not_uart_first";
        case directory_end::too_many: return "too_many";
        default: return "none";
    }
}

const char* action_name(plan_action action) {
    switch (action) {
        case plan_action::programs: return "programs";
        case plan_action::erases: return "erases";
        default: return "fails";
    }
}

void write_header(json_writer* w, const checked_file& c) {
    // The magic is shown even when it is the wrong one, which helps to see what the file is
    // instead. The size test also keeps the read of eight bytes inside the file.
    if (c.file.size() < size_t(KVT_HEADER_SIZE)) json_null(w, "magic");
    else bytes_member(w, "magic", c.file.data(), 8);
    if (!c.check.is_packet) {
        json_null(w, "header");
        return;
    }
    const kvt_header& h = c.check.header;
    json_open_object(w, "header");
    bytes_member(w, "version", h.version, strlen(h.version));
    json_open_array(w, "hardware");
    for (uint8_t byte : h.hardware) json_number(w, nullptr, byte);
    json_close_array(w);
    json_number(w, "kvt_fs_offset", h.kvt_fs_offset);
    // The lengths are signed fields; the cast shows one with its top bit set as the large number
    // that the findings use, 4294967295 and not -1.
    json_number(w, "kvt_fs_len", uint32_t(h.kvt_fs_len));
    json_number(w, "mh_offset", h.mh_offset);
    json_number(w, "mh_len", uint32_t(h.mh_len));
    json_close_object(w);
}

void write_entries(json_writer* w, const packet_check& check) {
    json_open_array(w, "entries");
    for (size_t i = 0; i < check.entries.size(); ++i) {
        const checked_entry& c = check.entries[i];
        json_open_object(w);
        json_number(w, "index", int64_t(i));
        bytes_member(w, "tag", c.entry.tag, TAG_SIZE);
        json_number(w, "offs", c.entry.offs);
        json_number(w, "file_offset", c.position);
        json_number(w, "len", uint32_t(c.entry.len));
        json_number(w, "flash", c.entry.flash);
        json_string(w, "md5", hex_text(c.entry.md5sum, MD5_DIGEST_SIZE));
        json_string(w, "payload", payload_name(c.payload));
        json_close_object(w);
    }
    json_close_array(w);
    json_open_object(w, "directory_end");
    json_string(w, "kind", end_name(check.end));
    // A directory cut short has an end_at, but no whole entry lies there, so its position is given
    // as null, like that of a directory that was never read.
    bool located = check.end == directory_end::terminator || check.end == directory_end::not_uart_first ||
                   check.end == directory_end::too_many;
    number_or_null(w, "at", located, int64_t(check.end_at));
    json_close_object(w);
}

void write_findings(json_writer* w, const packet_check& check) {
    json_open_array(w, "findings");
    for (const finding& f : check.findings) {
        json_open_object(w);
        json_string(w, "level", level_text(f.level));
        // An entry of -1 marks a finding about the packet as a whole and becomes null.
        number_or_null(w, "entry", f.entry >= 0, f.entry);
        json_string(w, "text", f.text);
        json_close_object(w);
    }
    json_close_array(w);
}

void write_run(json_writer* w, const checked_file& c) {
    json_open_object(w, "run");
    json_open_array(w, "arguments");
    for (const std::string& arg : c.options.args) json_string(w, nullptr, arg);
    json_close_array(w);
    json_open_array(w, "plan");
    for (const planned_component& step : c.check.plan) {
        json_open_object(w);
        json_string(w, "action", action_name(step.action));
        json_number(w, "entry", step.entry);
        json_number(w, "flash", step.flash);
        json_number(w, "len", step.len);
        if (step.device.empty()) json_null(w, "device");
        else json_string(w, "device", step.device);
        // A range that fits no flash area has no device, and its offset would mean nothing, so
        // both are null.
        number_or_null(w, "device_offset", !step.device.empty(), step.device_offset);
        // An erase step takes no bytes from the packet, so it has no offset there.
        number_or_null(w, "packet_offset", step.has_payload, step.packet_offset);
        json_close_object(w);
    }
    json_close_array(w);
    json_close_object(w);
}

void write_signature(json_writer* w, const board_model& board) {
    // An empty line means that there is nothing to say about a signature, and null then stands in
    // place of the whole object.
    if (board.signature_line.empty()) {
        json_null(w, "signature");
        return;
    }
    json_open_object(w, "signature");
    json_string(w, "text", board.signature_line);
    json_bool(w, "key_given", board.trusts_key);
    json_bool(w, "verifies", board.signature_verifies);
    json_close_object(w);
}

// The board's updater as the check takes it: its hardware list and whether it checks first.
void write_board(json_writer* w, const board_model& board) {
    json_open_object(w, "board");
    json_open_array(w, "hardware");
    for (const hardware_id& id : board.hardware) {
        json_open_array(w);
        for (uint8_t byte : id.bytes) json_number(w, nullptr, byte);
        json_close_array(w);
    }
    json_close_array(w);
    json_bool(w, "checks_first", board_checks_first(board));
    json_close_object(w);
}

void write_outcome(json_writer* w, const packet_check& check) {
    json_bool(w, "exit_value_known", check.exit_value_known);
    number_or_null(w, "exit_value", check.exit_value_known, check.exit_value);
    // When another program decides the outcome, both exit values are null, while the run status
    // and the verdict are still given as numbers.
    number_or_null(w, "shell_exit_value", check.exit_value_known, shell_exit_value(check));
    json_number(w, "run_status", check.status);
    int verdict = check_verdict(check);
    json_number(w, "verdict", verdict);
    json_string(w, "verdict_text", verdict_text(check, verdict));
}

}  // namespace

std::string packet_json(const checked_file& c) {
    json_writer w;
    json_open_object(&w);
    json_string(&w, "command", c.command);
    json_string(&w, "file", c.path);
    json_number(&w, "size", int64_t(c.file.size()));
    json_bool(&w, "is_packet", c.check.is_packet);
    write_header(&w, c);
    write_entries(&w, c.check);
    write_findings(&w, c.check);
    write_run(&w, c);
    write_signature(&w, c.board);
    write_board(&w, c.board);
    write_outcome(&w, c.check);
    json_close_object(&w);
    return w.text + "\n";
}
