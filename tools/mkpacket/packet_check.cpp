// The packet check's reading of a packet: the header, the directory and each payload as the
// updater reads them, the program that a "fwup" entry carries, the expansion of the firmware
// image, and the findings about the packet itself; the run through it is run_check.cpp's.
#include "packet_check.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <memory>

#include "flash/flash.h"
#include "lz/bit_file.h"
#include "lz/lz77.h"
#include "main/version_gate.h"
#include "main/version_text.h"
#include "md5/md5.h"
#include "packet_reading.h"
#include "status.h"

namespace packet_reading {

namespace {

// Lets stream_ptr close its stream on every way out of a scope. unique_ptr does not call its
// deleter for a null pointer, so a failed open never reaches fclose.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using stream_ptr = std::unique_ptr<FILE, file_closer>;

// The sum is made in 64 bits, so a 32-bit position and length near 4 GiB cannot wrap round and
// look small. A range that ends exactly at the file's end is held: in a file of 100 bytes, 16
// bytes at 84 fit, and 16 bytes at 85 do not.
bool file_holds(const reading* r, uint64_t position, uint64_t length) { return position + length <= r->file.size(); }

}  // namespace

// Finds the index by the distance of c from the first element, so c must be a reference into
// r->out->entries. A copy of an entry, or a reference from before the vector grew, gives a
// meaningless number.
int index_of(const reading* r, const checked_entry& c) { return int(&c - r->out->entries.data()); }

// A message longer than 511 characters is cut there; vsnprintf still ends it with a NUL, so the
// conversion to a string stays within the array.
std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// Escapes the double quote and the backslash along with the unprintable bytes, because the
// messages put the result between quotes and an escape must not be mistaken for the packet's own
// bytes. The three bytes a, " and NUL become a\x22\x00.
std::string printable(const void* data, size_t size) {
    const uint8_t* bytes_in = static_cast<const uint8_t*>(data);
    std::string text;
    for (size_t i = 0; i < size; ++i) {
        uint8_t c = bytes_in[i];
        text += c >= 0x20 && c < 0x7F && c != '\\' && c != '"' ? std::string(1, char(c)) : format("\\x%02x", c);
    }
    return text;
}

std::string printable(const std::string& text) { return printable(text.data(), text.size()); }

// ---- the reading --------------------------------------------------------------------------

void add(reading* r, finding_level level, const std::string& text) { r->out->findings.push_back({level, text}); }

// Ties the finding to its directory entry through index_of, so c must be an element of the entries
// and not a copy.
void add(reading* r, const checked_entry& c, finding_level level, const std::string& text) {
    r->out->findings.push_back({level, text, index_of(r, c)});
}

// The tag is taken as TAG_SIZE raw bytes and not as a C string, so a NUL within it shows as \x00
// and does not end the name early.
std::string entry_name(const reading* r, const checked_entry& c) {
    return format("mh[%d] %s", index_of(r, c), printable(c.entry.tag, TAG_SIZE).c_str());
}

// The result points into the entries and holds only while the vector does not grow.
// check_component compares addresses with it to tell the first entry of a tag from its duplicates.
const checked_entry* first_with_tag(const reading* r, const char* tag) {
    for (const checked_entry& c : r->out->entries) {
        if (tag_equals(c.entry.tag, tag)) return &c;
    }
    return nullptr;
}

namespace {

// Adds a warning at most and leaves every status alone. The casts to 32 unsigned bits keep a len
// with its top bit set from counting as negative. With a file of 1000 bytes, an area at 900 with
// len 200 ends at 1100 and is reported as 100 bytes too long.
void check_area(reading* r, const char* name, uint32_t offset, int32_t len) {
    uint64_t end = uint64_t(offset) + uint32_t(len);
    if (offset >= r->file.size()) {
        add(r, finding_level::warning,
            format("%s area at 0x%08X starts past the end of the file (%zu bytes)", name, offset, r->file.size()));
    } else if (end > r->file.size()) {
        add(r, finding_level::warning,
            format("%s area at 0x%08X with len=%u runs %llu bytes past the end of the file", name, offset,
                   uint32_t(len), static_cast<unsigned long long>(end - r->file.size())));
    }
}

// A refused header leaves r->out->header all zero, as the updater's would be. Its zero offsets
// then make read_directory and check_kvt_fs return at once, so check_packet can go on calling them
// without a test of its own.
void read_header(reading* r) {
    const char* zero_header = "the updater goes on with an all-zero header and does nothing";
    // The size has to be tested before the magic, since header_magic_matches and decode_header get
    // a bare pointer and no length.
    if (r->file.size() < size_t(KVT_HEADER_SIZE)) {
        r->out->is_packet = false;
        add(r, finding_level::error,
            format("the file has %zu bytes, fewer than the %d-byte header: %s", r->file.size(), KVT_HEADER_SIZE,
                   zero_header));
        return;
    }
    if (!header_magic_matches(r->file.data())) {
        r->out->is_packet = false;
        add(r, finding_level::error,
            format("the magic is \"%s\", not \"Quor KVT\": %s", printable(r->file.data(), 8).c_str(), zero_header));
        return;
    }
    r->header_ok = true;
    decode_header(r->file.data(), &r->out->header);
    const kvt_header& h = r->out->header;
    add(r, finding_level::note,
        format("header: version \"%s\", KVT_FS at 0x%08X (%d bytes), MH at 0x%08X (%d bytes)",
               printable(h.version, strlen(h.version)).c_str(), h.kvt_fs_offset, h.kvt_fs_len, h.mh_offset,
               h.mh_len));
    // An offset of 0 means that the packet has no such area. mh_len serves only this warning and
    // the note above: read_directory goes by the entries themselves and does not stop at that
    // length.
    if (h.kvt_fs_offset != 0) check_area(r, "KVT_FS", h.kvt_fs_offset, h.kvt_fs_len);
    if (h.mh_offset != 0) check_area(r, "MH", h.mh_offset, h.mh_len);
}

// The order of the tests matters. An erase entry's len is a flash range, so it must not be held
// against the file; an empty payload would otherwise pass on to the digest; and the bounds test
// has to come before the digest, which reads len bytes from position.
payload_state state_of(const reading* r, const mh_entry& e, uint32_t position) {
    if (is_erase_tag(e.tag)) return payload_state::none;
    uint32_t len = uint32_t(e.len);
    if (len == 0) return payload_state::empty;
    if (!file_holds(r, position, len)) return payload_state::past_end;
    return md5_digest_equals(r->file.data() + position, len, e.md5sum) ? payload_state::sound
                                                                        : payload_state::digest_differs;
}

void stop_directory(reading* r, directory_end end, uint64_t at) {
    r->out->end = end;
    r->out->end_at = at;
}

// The directory as read_mh_directory reads it; returns the status it gives.
int read_directory(reading* r) {
    // Entries read before a fault stay in the list even when the directory is refused, so
    // check_component still reports on them; the returned status tells follow_run how the reading
    // ended.
    const uint32_t mh_offset = r->out->header.mh_offset;
    if (mh_offset == 0) {
        // After a refused header the offset is 0 too, but read_header has already given the
        // reason, so the note is left to a good header.
        if (r->header_ok) add(r, finding_level::note, "no directory (mh_offset 0): nothing to program");
        return ST_OK;
    }
    // The loop has no bound of its own. It ends because each turn moves on by MH_ENTRY_SIZE until
    // an entry no longer fits in the file, if classify_directory_entry has not stopped it sooner.
    for (int index = 0;; ++index) {
        // Computed in 64 bits, so a directory near 4 GiB runs off the end of the file and does not
        // wrap round to its start.
        uint64_t at = uint64_t(mh_offset) + uint64_t(index) * MH_ENTRY_SIZE;
        unsigned long long shown = at;
        if (!file_holds(r, at, MH_ENTRY_SIZE)) {
            stop_directory(r, directory_end::cut_short, at);
            add(r, finding_level::error,
                format("directory: entry %d at 0x%08llX is cut short by the end of the file: no terminator, the "
                       "updater refuses the packet (exit 1)",
                       index, shown));
            return ST_BAD_PACKET;
        }
        const uint8_t* raw = r->file.data() + at;
        switch (classify_directory_entry(raw, index)) {
            case directory_step::end:
                stop_directory(r, directory_end::terminator, at);
                add(r, finding_level::note, format("directory: %d entries, terminator at 0x%08llX", index, shown));
                return ST_OK;
            case directory_step::not_uart_first:
                stop_directory(r, directory_end::not_uart_first, at);
                add(r, finding_level::error,
                    format("directory: the first entry is \"%s\", not \"uart\": the updater refuses the packet (exit 1)",
                           printable(raw, TAG_SIZE).c_str()));
                return ST_BAD_PACKET;
            case directory_step::too_many:
                stop_directory(r, directory_end::too_many, at);
                add(r, finding_level::error,
                    format("directory: entry %d at 0x%08llX is one more than the %d the updater reads: it refuses the "
                           "packet (exit 2)",
                           index, shown, MH_MAX_ENTRIES));
                return ST_NO_MEMORY;
            // Leaves the switch only; the entry is decoded and kept below.
            case directory_step::entry:
                break;
        }
        checked_entry c;
        decode_entry(raw, &c.entry);
        // The sum wraps at 32 bits, and the wrapped value is what gets checked: an mh_offset of
        // 0x200 with an offs of 0xFFFFFF00 gives position 0x100.
        c.position = mh_offset + c.entry.offs;
        c.payload = state_of(r, c.entry, c.position);
        r->out->entries.push_back(c);
    }
}

// ---- the program that a "fwup" entry carries ---------------------------------------------

// The machine this check runs on, which also runs a simulated board's programs.
elf_identity host_machine() {
    // Built from the compiler's own macros, so it describes the machine that this program was
    // compiled for, not one asked about at run time.
    elf_identity host;
    host.is_elf = host.is_program = true;
    host.is_64_bit = sizeof(void*) == 8;
    host.big_endian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;
#if defined(__x86_64__) || defined(__i386__)
    host.machine = host.is_64_bit ? EM_X86_64 : EM_386;
#elif defined(__aarch64__)
    host.machine = EM_AARCH64;
#elif defined(__arm__)
    host.machine = EM_ARM;
#elif defined(__powerpc__)
    host.machine = host.is_64_bit ? EM_PPC64 : EM_PPC;
#else
    // On a machine not listed here the identity is marked as no ELF, which makes same_machine
    // refuse it against everything.
    host.is_elf = false;
#endif
    return host;
}

// Both sides must be marked as ELF, so a board whose also_runs is not filled in matches no
// program, even if the remaining fields happen to agree.
bool same_machine(const elf_identity& a, const elf_identity& b) {
    return a.is_elf && b.is_elf && a.is_64_bit == b.is_64_bit && a.big_endian == b.big_endian &&
           a.machine == b.machine;
}

// The board's own machine, a simulated board's, or one that the board emulates.
bool board_runs(const elf_identity& elf, const board_model& board) {
    return runs_on_the_board(elf) || same_machine(elf, host_machine()) || same_machine(elf, board.also_runs);
}

// The version text that every build of the updater carries, or empty when there is none.
std::string carried_version(const uint8_t* data, size_t size) {
    static const char prefix[] = FWUPD_VERSION_PREFIX;
    // The literal's closing NUL is left out, since in the program the prefix is followed directly
    // by the version's digits.
    const size_t prefix_size = sizeof prefix - 1;
    const uint8_t* end = data + size;
    // The bound leaves at least one byte after the prefix, which the digit test reads. After a
    // match without a digit the search resumes one byte further on.
    for (const uint8_t* at = data; at + prefix_size < end; ++at) {
        at = std::search(at, end, prefix, prefix + prefix_size);
        // std::search returns end when the prefix is not found, so this one test covers both that
        // case and a prefix that is the last thing in the data.
        if (at + prefix_size >= end) break;
        // "quor_fwupd 1.0.0": the usage text's "quor_fwupd [options]" is no version.
        if (at[prefix_size] >= '0' && at[prefix_size] <= '9') {
            // The text ends at its NUL, but after 64 bytes or at the end of the data at the
            // latest, so a text without a NUL is cut and not read past the payload.
            const uint8_t* text_end = std::find(at, at + std::min<size_t>(64, size_t(end - at)), uint8_t(0));
            return std::string(at, text_end);
        }
    }
    return "";
}

}  // namespace

// Each test relies on the ones before it: the version is looked for only in an executable that the
// board can run, so this_updater means both that it starts and that it carries the updater's
// version text. The text in each result is a phrase that check_fwup sets into the middle of its
// message.
carried_program classify_carried_program(const uint8_t* data, size_t size, const board_model& board) {
    if (size >= 2 && data[0] == '#' && data[1] == '!') {
        // A first line without a newline is cut at 64 bytes or at the end of the data.
        const uint8_t* line_end = std::find(data, data + std::min<size_t>(size, 64), uint8_t('\n'));
        return {carried_kind::other_program, "a script (\"" + printable(data, size_t(line_end - data)) + "\")"};
    }
    elf_identity elf = read_elf_identity(data, size);
    if (!elf.is_elf) return {carried_kind::not_executable, "no ELF executable and no script"};
    if (!elf.is_program) return {carried_kind::not_executable, "an ELF file that is not an executable"};
    if (!board_runs(elf, board)) {
        return {carried_kind::not_executable, "an ELF executable for " + elf_machine_text(elf) +
                                                  ", which runs neither on the board nor on this machine"};
    }
    std::string version = carried_version(data, size);
    if (version.empty()) {
        return {carried_kind::other_program,
                "an ELF executable for " + elf_machine_text(elf) + " that is not quor_fwupd"};
    }
    return {carried_kind::this_updater, printable(version) + " for " + elf_machine_text(elf)};
}

// ---- what the packet holds ------------------------------------------------------------------

std::string range_fault(const mh_entry& e) { return flash_range_fault(e.flash, uint32_t(e.len)); }

// Why the updater cannot read a payload whole or finds it wrong; empty when it can use it.
std::string payload_fault(const reading* r, const checked_entry& c) {
    switch (c.payload) {
        case payload_state::empty: return "its payload is empty (len 0), which the updater cannot read whole";
        case payload_state::past_end:
            return format("its payload of %u bytes at 0x%08X runs past the end of the file (%zu bytes)",
                          uint32_t(c.entry.len), c.position, r->file.size());
        case payload_state::digest_differs: return "its payload does not match its digest";
        default: return "";
    }
}

namespace {

// A len of 2 GiB or more is negative as the updater holds it, and no 32-bit process can
// allocate that much.
bool allocation_fails(const reading* r, const mh_entry& e) { return e.len < 0 && !r->board.wide_addresses; }

}  // namespace

// What staging the packet's updater at /tmp/fwupd gives: it is allocated, read and checked
// against its digest before anything is written.
int staging_status(const reading* r, const checked_entry& fwup) {
    // The allocation is tested first because it decides the status: a len of 2 GiB or more gives
    // ST_NO_MEMORY on the 32-bit board even where the payload also runs past the file. With wide
    // addresses the same entry falls through to ST_BAD_PACKET.
    if (allocation_fails(r, fwup.entry)) return ST_NO_MEMORY;
    return payload_fault(r, fwup).empty() ? ST_OK : ST_BAD_PACKET;
}

namespace {

// A fault in the entry's payload or range, and what the default build's run makes of it when
// it gets there. A check-first build refuses a run that writes the entry before it acts, and
// the run's finding says so: here the fault alone is stated.
void add_fault(reading* r, const checked_entry& c, const std::string& fault, const char* outcome_in_the_run) {
    std::string text = entry_name(r, c) + ": " + fault;
    if (!board_checks_first(r->board)) text += std::string(": ") + outcome_in_the_run;
    add(r, c, finding_level::error, text);
}

void check_fwup(reading* r, const checked_entry& c) {
    std::string name = entry_name(r, c);
    std::string fault = payload_fault(r, c);
    // A check-first build refuses the run for the fault before it stages anything.
    bool refused_first = board_checks_first(r->board) && !fault.empty();
    if (!refused_first && allocation_fails(r, c.entry)) {
        add(r, c, finding_level::error,
            format("%s: its payload of %u bytes (2 GiB or more) cannot be allocated on the 32-bit board: staging fails "
                   "and the running updater goes on, ending with exit 2 unless a later step succeeds (a 64-bit host "
                   "running the updater allocates it and fails to read it instead: exit 1)",
                   name.c_str(), uint32_t(c.entry.len)));
        return;
    }
    if (!fault.empty()) {
        add_fault(r, c, fault, "staging fails and the running updater goes on");
        return;
    }
    carried_program program = classify_carried_program(r->file.data() + c.position, uint32_t(c.entry.len), r->board);
    switch (program.kind) {
        case carried_kind::this_updater:
            add(r, c, finding_level::note,
                name + ": " + program.what + ": the run is handed over to it, staged as /tmp/fwupd, and it acts as "
                       "this updater");
            break;
        case carried_kind::other_program:
            add(r, c, finding_level::warning,
                name + ": " + program.what + ": the run is handed over to it, staged as /tmp/fwupd; what it does, "
                       "its exit value included, is its own");
            break;
        case carried_kind::not_executable:
            add(r, c, finding_level::error,
                name + ": " + program.what + ": the board cannot execute it, so the hand-over fails: the updater "
                       "returns -1, a script sees 255, and nothing is programmed");
            break;
    }
}

}  // namespace

// The version record's text as the gate reads it: at most 31 bytes, up to a NUL; false when
// nothing can be read.
bool version_record(const reading* r, const checked_entry& c, std::string* text) {
    // The digest plays no part here, and a record cut short by the end of the file still counts.
    // With 31 bytes wanted at position 990 of a 1000-byte file, got is 10. The caller's text is
    // left untouched when the result is false.
    uint32_t wanted = version_read_length(c.entry.len);
    size_t got = c.position < r->file.size() ? std::min<size_t>(wanted, r->file.size() - c.position) : 0;
    if (got == 0) return false;
    const char* record = reinterpret_cast<const char*>(r->file.data() + c.position);
    *text = std::string(record, strnlen(record, got));
    return true;
}

namespace {

void check_component(reading* r, const checked_entry& c) {
    std::string name = entry_name(r, c);
    if (is_image(c) || is_erase(c)) {
        std::string fault = range_fault(c.entry);
        if (!fault.empty()) add_fault(r, c, fault, "running it fails (exit 1)");
    }
    if (is_image(c)) {
        std::string fault = payload_fault(r, c);
        if (!fault.empty()) add_fault(r, c, fault, "programming it fails (exit 1)");
    } else if (tag_equals(c.entry.tag, TAG_FWUP) && &c == first_with_tag(r, TAG_FWUP)) {
        check_fwup(r, c);
    } else if (tag_equals(c.entry.tag, TAG_VERS) && &c == first_with_tag(r, TAG_VERS)) {
        std::string text;
        if (version_record(r, c, &text)) {
            add(r, c, finding_level::note, name + ": version record \"" + printable(text) + "\"");
        } else {
            add(r, c, finding_level::error, name + ": the version record cannot be read: -version= ends the run (exit 1)");
        }
    } else if (!is_known_tag(c.entry.tag)) {
        add(r, c, finding_level::note, name + ": no phase of the updater acts on this tag");
    }
    bool digest_checked = is_image(c) || (tag_equals(c.entry.tag, TAG_FWUP) && &c == first_with_tag(r, TAG_FWUP));
    if (!digest_checked && c.payload == payload_state::digest_differs) {
        add(r, c, finding_level::warning,
            name + ": its payload does not match its digest, which the updater never checks");
    }
}

}  // namespace

// The bytes that two components' flash ranges share; empty when either range fits no area.
flash_span shared_flash(const mh_entry& a, const mh_entry& b) {
    // Ranges that fit no area are left out, as range_fault already yields an error for each of
    // them.
    if (!range_fault(a).empty() || !range_fault(b).empty()) return {0, 0};
    uint64_t start = std::max<uint64_t>(a.flash, b.flash);
    uint64_t end = std::min<uint64_t>(uint64_t(a.flash) + uint32_t(a.len), uint64_t(b.flash) + uint32_t(b.len));
    // Ranges that lie apart would give an end below the start; raising it to the start makes the
    // span empty. 0x100 bytes at 0x1000 and at 0x1080 share 0x1080 up to 0x1100, while 0x100 bytes
    // at 0x1000 and at 0x2000 give 0x2000 for both ends.
    return {start, std::max(start, end)};
}

namespace {

// Two images, or two erase ranges, whose flash ranges share bytes. An erase range over an
// image is the run's affair: it matters only when the same run does both.
void check_overlaps(reading* r) {
    const std::vector<checked_entry>& entries = r->out->entries;
    for (size_t i = 0; i < entries.size(); ++i) {
        // Starting at i + 1 takes each pair once and keeps a as the earlier entry, which is the
        // one the finding is tied to.
        for (size_t j = i + 1; j < entries.size(); ++j) {
            const checked_entry &a = entries[i], &b = entries[j];
            bool both_images = is_image(a) && is_image(b), both_erased = is_erase(a) && is_erase(b);
            if (!both_images && !both_erased) continue;
            flash_span span = shared_flash(a.entry, b.entry);
            if (span.start >= span.end) continue;
            add(r, a, finding_level::warning,
                format("%s and %s overlap at 0x%08X to 0x%08X: the later one overwrites the earlier",
                       entry_name(r, a).c_str(), entry_name(r, b).c_str(), unsigned(span.start),
                       unsigned(span.end - 1)));
        }
    }
}

// ---- the firmware image -------------------------------------------------------------------

ssize_t discard(void*, const char*, size_t size) { return ssize_t(size); }

// The whole expansion, through the updater's own expander, into a stream that keeps nothing.
void expand_image(reading* r) {
    const kvt_header& h = r->out->header;
    // fmemopen takes a pointer to writable memory, but the stream is opened for reading only, so
    // the cast does not lead to a change in the packet.
    stream_ptr in(fmemopen(const_cast<uint8_t*>(r->file.data()), r->file.size(), "rb"));
    cookie_io_functions_t sink_functions = {nullptr, discard, nullptr, nullptr};
    // The expander writes to a FILE, so the sink has to be a real stream. discard reports every
    // byte as written, which keeps stdio from seeing a write error and needs no room for the
    // image.
    stream_ptr sink(fopencookie(nullptr, "wb", sink_functions));
    if (!in || !sink || fseeko(in.get(), off_t(h.kvt_fs_offset) + off_t(sizeof KVT_FS_MAGIC), SEEK_SET) != 0) {
        add(r, finding_level::error, "KVT_FS: no stream for the expansion, the image was not checked");
        // An image that could not be expanded has no sum to go by, so it is set down as refused.
        r->kvt.sum_status = ST_BAD_PACKET;
        return;
    }
    bit_file input, output;
    bit_file_init(&input, BIT_FILE_INPUT);
    bit_file_init(&output, BIT_FILE_OUTPUT);
    input.file = in.get();
    input.length = uint32_t(h.kvt_fs_len) - sizeof KVT_FS_MAGIC;
    output.file = sink.get();
    lz77_expand(&input, &output);

    add(r, finding_level::note,
        format("KVT_FS: %u coded bytes expand to an image of %u bytes%s (the updater drops the first %u expanded "
               "bytes)",
               input.count, output.length, output.sum == 0 ? " whose words sum to 0" : "", OUTPUT_DROPPED_BYTES));
    // The expander tells of the end marker through error_text, so here this one text is the good
    // outcome, and no text or another one means that the marker was not met. That alone is a
    // warning; whether the image is refused depends on its sum.
    if (input.error_text == nullptr || strcmp(input.error_text, END_OF_STREAM_TEXT) != 0) {
        // Tells which limit was hit first: if the count of bytes read has reached the area's
        // length, the area was used up, otherwise the file ended before it.
        bool area_end = input.count >= input.length;
        add(r, finding_level::warning,
            format("KVT_FS: the coded stream has no end marker: the expander stopped at the end of the %s, after %u "
                   "bytes",
                   area_end ? "area" : "file", input.count));
    }
    if (output.sum != 0) {
        add(r, finding_level::error,
            format("KVT_FS: the image's big-endian 32-bit words sum to 0x%08X, not 0: -kvt= refuses it (exit 1)",
                   output.sum));
        r->kvt.sum_status = ST_BAD_PACKET;
    }
}

void check_kvt_fs(reading* r) {
    const kvt_header& h = r->out->header;
    if (h.kvt_fs_offset == 0) return;
    // Must come before the comparison, which reads the magic's bytes straight from the file's
    // data.
    if (!file_holds(r, h.kvt_fs_offset, sizeof KVT_FS_MAGIC)) {
        add(r, finding_level::error,
            format("KVT_FS: the area's magic at 0x%08X lies past the end of the file: -kvt= ends the run (exit 1)",
                   h.kvt_fs_offset));
        r->kvt.magic_status = ST_BAD_PACKET;
    } else if (memcmp(r->file.data() + h.kvt_fs_offset, KVT_FS_MAGIC, sizeof KVT_FS_MAGIC) != 0) {
        add(r, finding_level::error,
            format("KVT_FS: the area starts with \"%s\", not \"LZ77\": -kvt= ends the run (exit 1)",
                   printable(r->file.data() + h.kvt_fs_offset, sizeof KVT_FS_MAGIC).c_str()));
        r->kvt.magic_status = ST_BAD_PACKET;
    } else {
        expand_image(r);
    }
}

// A line is noted when no key is given, whatever the signature is worth, or when it verifies under
// the given key. With a key and a signature that does not verify, nothing is noted here.
void note_signature(reading* r) {
    const board_model& board = r->board;
    if (board.signature_line.empty() || (board.trusts_key && !board.signature_verifies)) return;
    add(r, finding_level::note, board.signature_line);
}

}  // namespace

}  // namespace packet_reading

using namespace packet_reading;

// find_flash_target decides whether the range fits; the rest only looks for the reason. A start
// inside an area means that the range is too long for it, and a start outside both means that the
// address is wrong.
std::string flash_range_fault(uint32_t flash, uint32_t len) {
    mtd_target target;
    if (find_flash_target(flash, len, &target)) return "";
    for (const flash_area& area : FLASH_MAP) {
        if (flash >= area.first && flash < area.end) {
            // The 64-bit sum does not wrap at the top of the address space. A range of 0x180 bytes
            // that starts 0x100 before the area's end runs 0x80 bytes over.
            unsigned long long over = uint64_t(flash) + len - area.end;
            return format("the %u bytes at 0x%08X run %llu bytes past the end of %s (0x%08X)", len, flash, over,
                          area.device, area.end);
        }
    }
    return format("the flash address 0x%08X lies in neither flash area (0x%08X to 0x%08X, 0x%08X to 0x%08X)", flash,
                  FLASH_MAP[0].first, FLASH_MAP[0].end - 1, FLASH_MAP[1].first, FLASH_MAP[1].end - 1);
}

board_model board_trusting(const bytes& file, const public_key* key, board_model board) {
    signature_report report = describe_signature(file, key);
    board.trusts_key = key != nullptr;
    board.signature_verifies = report.verified;
    board.signature_line = report.line;
    return board;
}

// The order of the steps matters. The header gives the directory's offset, the directory fills the
// entries, and the entries must not change after that, since findings are tied to them by address.
// check_kvt_fs leaves its statuses in r.kvt, so it has to run before follow_run gets the reading.
packet_check check_packet(const bytes& file, const updater_options& options, const board_model& board) {
    packet_check result;
    reading r{file, board, &result, false, ST_OK, {}};
    read_header(&r);
    r.directory_status = read_directory(&r);
    if (result.is_packet) note_signature(&r);
    for (const checked_entry& c : result.entries) check_component(&r, c);
    check_overlaps(&r);
    check_kvt_fs(&r);
    // A command line made without parse_updater_options is the packet's name alone.
    run_result run = follow_run(&r, options.args.empty() ? parse_updater_options({}, options.packet_name) : options);
    result.status = run.status;
    result.exit_value = run.exit_value;
    result.exit_value_known = run.known;
    return result;
}

int check_verdict(const packet_check& check) {
    // Tested first because a refused header also adds an error finding, which would otherwise turn
    // the verdict into 1.
    if (!check.is_packet) return 2;
    if (!check.exit_value_known) return 1;
    // An error counts even when the run ends with exit value 0; notes and warnings do not.
    for (const finding& f : check.findings) {
        if (f.level == finding_level::error) return 1;
    }
    // Judged by the low eight bits, as a calling script would: an exit value of 257 is seen as 1
    // and gives verdict 1.
    return shell_exit_value(check) == 0 ? 0 : 1;
}
