// The run that the packet check follows: the updater's command line, read with its own
// parse_option, the board's file system as a run finds it (its /tmp empty at the start), and
// each step of the run as numbered in run.cpp, through the packet that the check has read.
// A hand-over to the packet's own updater is followed only when that is recognisably this
// updater; the staged copy gets the first 30 arguments, as the final stage passes them on.
#include <algorithm>
#include <cstring>

#include "check/rules.h"
#include "flash/flash.h"
#include "flash/selection.h"
#include "main/self_update.h"
#include "main/version_gate.h"
#include "options.h"
#include "packet_check.h"
#include "packet_reading.h"
#include "status.h"

namespace packet_reading {

namespace {

// What execv's failure leaves as the updater's exit value; a script sees 255.
constexpr int EXEC_FAILED = -1;

// The most a C library's file stream holds of the packet at a time (glibc: 8 KiB at most). An
// image written over the packet itself can still be expanded from what the stream holds only
// when the whole area lies inside that much of the file.
constexpr uint64_t STREAM_BUFFER_MAX = 8192;

// ---- paths as the board's file system sees them ------------------------------------------

// The parts of a path as the kernel walks it: empty parts and "." left out, ".." taking the
// part before it back.
std::vector<std::string> path_parts(const std::string& path) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= path.size()) {
        size_t end = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, end - at);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    return parts;
}

bool is_absolute(const std::string& path) { return !path.empty() && path[0] == '/'; }

// Two names of the same file, as far as their texts tell.
bool same_path(const std::string& a, const std::string& b) {
    if (a == b) return true;
    if (a.empty() || b.empty() || is_absolute(a) != is_absolute(b)) return false;
    return path_parts(a) == path_parts(b) && (a.back() == '/') == (b.back() == '/');
}

bool is_file_name(const std::string& arg) { return arg.empty() || arg[0] != '-'; }

// The options as parse_option takes them, up to the first that it refuses; file names are the
// run's to take in their turn.
updater_options read_command_line(updater_options line) {
    fwupd_options parsed = {};
    for (size_t i = 0; i < line.args.size(); ++i) {
        const std::string& arg = line.args[i];
        if (is_file_name(arg)) continue;
        if (!parse_option(arg.c_str() + 1, &parsed)) {
            line.refused_at = i;
            break;
        }
    }
    // The text options point into the arguments, which line still holds.
    line.list = parsed.list != 0;
    if (parsed.kvt_out != nullptr) line.kvt_out = std::string(parsed.kvt_out);
    memcpy(line.exec_id.data(), parsed.exec_id, TAG_SIZE);
    line.exec_all = parsed.exec_all != 0;
    if (parsed.min_version != nullptr) line.min_version = std::string(parsed.min_version);
    return line;
}

// The options as the updater holds them; the texts point into o, which must outlive them.
fwupd_options options_of(const updater_options& o) {
    fwupd_options options = {};
    options.list = o.list ? 1 : 0;
    options.kvt_out = o.kvt_out ? o.kvt_out->c_str() : nullptr;
    memcpy(options.exec_id, o.exec_id.data(), TAG_SIZE);
    options.exec_all = o.exec_all ? 1 : 0;
    options.min_version = o.min_version ? o.min_version->c_str() : nullptr;
    return options;
}

// ---- one process of the run -----------------------------------------------------------------

// One updater process on the board: the script's, or the packet's own updater that it hands
// the run to.
struct process {
    reading* r;
    const updater_options& o;
    bool staged;                // started as /tmp/fwupd, so it stages nothing itself
    bool outcome_known = true;  // false once something the check cannot follow decides the run
};

// The findings of the staged updater say whose they are.
void add(process* p, finding_level level, const std::string& text) {
    add(p->r, level, (p->staged ? "the staged updater: " : "") + text);
}

void add(process* p, const checked_entry& c, finding_level level, const std::string& text) {
    add(p->r, c, level, (p->staged ? "the staged updater: " : "") + text);
}

run_result finish(const process* p, int status) {
    run_result result = {status, 0, p->outcome_known};
    mapped_exit_value(status, &result.exit_value);
    return result;
}

// What the board opens for a file name on the command line.
enum class named_file {
    packet,        // the checked packet
    missing,       // nothing of that name: the board's /tmp is empty when a run starts
    not_a_packet,  // something that opens but has no packet header
    unknown,       // a file the check has not read
};

named_file what_the_board_opens(const process* p, const std::string& name) {
    if (same_path(name, p->o.packet_name)) return named_file::packet;
    if (name.empty()) return named_file::missing;
    std::vector<std::string> parts = path_parts(name);
    if (!is_absolute(name) || parts.empty() || parts[0] != "tmp") return named_file::unknown;
    // /tmp itself is a folder, and the staged updater's own file is a program.
    if (parts.size() == 1) return named_file::not_a_packet;
    if (p->staged && parts.size() == 2 && parts[1] == "fwupd" && name.back() != '/') return named_file::not_a_packet;
    return named_file::missing;
}

// Takes one file name as the argument parser does; false when it ends the run.
bool take_file_name(process* p, const std::string& name, named_file* open, int* status) {
    if (*open != named_file::missing) {
        add(p, finding_level::error,
            "'" + printable(name) + "' is a second packet name: the updater ends the run with its usage text (exit 1)");
        *status = ST_USAGE;
        return false;
    }
    *open = what_the_board_opens(p, name);
    switch (*open) {
        case named_file::packet: *status = p->r->header_ok ? ST_OK : ST_BAD_PACKET; break;
        case named_file::missing:
            add(p, finding_level::warning,
                "'" + printable(name) + "' cannot be opened on the board, whose /tmp is empty when a run starts: the "
                                         "updater goes on with the next name");
            *status = ST_OPEN_PACKET;
            break;
        case named_file::not_a_packet:
            add(p, finding_level::error,
                "'" + printable(name) + "' opens on the board but holds no packet header: the updater goes on with "
                                         "an all-zero header");
            *status = ST_BAD_PACKET;
            break;
        case named_file::unknown:
            add(p, finding_level::warning,
                "'" + printable(name) + "' is not the checked packet: the board decides whether it opens; the check "
                                         "assumes that it does");
            *status = ST_OK;
            break;
    }
    return true;
}

// Steps 2 and 3 of the run (as numbered in run.cpp): the arguments from left to right, each
// file name opened where it stands; *open stays missing while no name has opened. False when
// the run ends here, with *status.
bool parse_arguments(process* p, named_file* open, int* status) {
    *open = named_file::missing;
    for (size_t i = 0; i < p->o.args.size(); ++i) {
        const std::string& arg = p->o.args[i];
        if (p->o.refused_at == i) {
            add(p, finding_level::error,
                "the updater refuses the argument '" + printable(arg) + "' and does nothing (exit 1)");
            *status = ST_USAGE;
            return false;
        }
        if (is_file_name(arg) && !take_file_name(p, arg, open, status)) return false;
    }
    if (*open == named_file::missing) {
        add(p, finding_level::error, "no packet file opens: the updater prints its usage text (exit 1)");
        *status = ST_USAGE;
        return false;
    }
    return true;
}

run_result run_process(reading* r, const updater_options& o, bool staged);

// The hand-over: the final stage starts /tmp/fwupd with the first 30 arguments.
run_result hand_over(process* p, const checked_entry& fwup) {
    const bytes& file = p->r->file;
    carried_program program =
        classify_carried_program(file.data() + fwup.position, uint32_t(fwup.entry.len), p->r->board);
    if (program.kind == carried_kind::not_executable) return {ST_OK, EXEC_FAILED, true};
    if (program.kind == carried_kind::other_program) return {ST_OK, 0, false};

    const std::vector<std::string>& args = p->o.args;
    size_t passed = std::min<size_t>(args.size(), EXEC_MAX_PASSED_ARGS);
    if (passed < args.size()) {
        add(p, finding_level::warning,
            format("the staged updater gets only the first %d of the %zu arguments: from '%s' on, none reaches it",
                   EXEC_MAX_PASSED_ARGS, args.size(), printable(args[passed]).c_str()));
    }
    updater_options staged_line = {};
    staged_line.args.assign(args.begin(), args.begin() + long(passed));
    staged_line.packet_name = p->o.packet_name;
    return run_process(p->r, read_command_line(staged_line), true);
}

// ---- step 7: the image ------------------------------------------------------------------------

// Where the board's file system puts the -kvt= image.
enum class image_file {
    creatable,         // a new file in /tmp
    unnamed,           // -kvt= with nothing after it
    no_folder,         // a folder under /tmp, which is empty when a run starts
    folder,            // /tmp itself, or a name that ends in '/'
    running_updater,   // /tmp/fwupd while the staged updater runs from it
    the_packet,        // the packet being read
    outside_tmp,       // a place the check knows nothing of
};

image_file where_the_image_goes(const process* p, const std::string& path) {
    if (path.empty()) return image_file::unnamed;
    if (same_path(path, p->o.packet_name)) return image_file::the_packet;
    std::vector<std::string> parts = path_parts(path);
    if (!is_absolute(path) || parts.empty() || parts[0] != "tmp") return image_file::outside_tmp;
    if (parts.size() == 1 || path.back() == '/') return image_file::folder;
    if (parts.size() > 2) return image_file::no_folder;
    if (p->staged && parts[1] == "fwupd") return image_file::running_updater;
    return image_file::creatable;
}

// Opening the packet for the image empties it; the expander then gets only what the
// packet's stream still holds.
bool image_over_the_packet(process* p, const std::string& option, int* status) {
    const kvt_header& h = p->r->out->header;
    if (uint64_t(h.kvt_fs_offset) + uint32_t(h.kvt_fs_len) <= STREAM_BUFFER_MAX) {
        add(p, finding_level::warning,
            option + " names the packet itself: opening it for the image empties the packet, and whether the "
                     "expander still gets the whole area from what the packet's stream holds is the board's affair");
        p->outcome_known = false;
        return true;
    }
    add(p, finding_level::error,
        option + " names the packet itself: opening it for the image empties the packet, the expander runs out of "
                 "coded bytes and the image is refused (exit 1); the packet is lost");
    *status = ST_BAD_PACKET;
    return false;
}

// Fails the extraction with ST_USAGE, as a -kvt= file that cannot be created does.
bool image_not_created(process* p, const std::string& why, int* status) {
    add(p, finding_level::error, why + ": the updater cannot create the image and ends the run (exit 1), nothing is "
                                       "programmed");
    *status = ST_USAGE;
    return false;
}

// The signed build writes the image under a fresh name beside a regular file and renames it
// into place once the area's hash holds: the file that was there is replaced, not emptied.
bool image_renamed_over(process* p, const std::string& option, const std::string& what) {
    add(p, finding_level::warning,
        option + " names " + what + ": the signed build writes the image under a fresh name and renames it over that "
                                    "file once the area's hash holds, and the run goes on with what it has open");
    return true;
}

// Opens the -kvt= file as the board would; false when the run ends here, with *status.
bool create_image_file(process* p, int* status) {
    const std::string& path = *p->o.kvt_out;
    const std::string option = "-kvt=" + printable(path);
    switch (where_the_image_goes(p, path)) {
        case image_file::creatable: return true;
        case image_file::unnamed: return image_not_created(p, "-kvt= names no file", status);
        case image_file::no_folder:
            return image_not_created(p, option + ": that folder does not exist on the board, whose /tmp is empty "
                                                 "when a run starts", status);
        case image_file::folder: return image_not_created(p, option + " names a folder", status);
        case image_file::running_updater:
            if (p->r->board.trusts_key) {
                return image_renamed_over(p, option, "the file that the staged updater runs from");
            }
            return image_not_created(p, option + " names the file that the staged updater runs from, which cannot "
                                                 "be opened for writing while it runs", status);
        case image_file::the_packet:
            if (p->r->board.trusts_key) return image_renamed_over(p, option, "the packet itself");
            return image_over_the_packet(p, option, status);
        case image_file::outside_tmp:
            add(p, finding_level::warning,
                option + " lies outside /tmp: the board decides whether it can be created; the check assumes it can");
            return true;
    }
    return true;
}

// Step 7; false when the run ends here, with *status.
bool extract_image(process* p, int* status) {
    const reading* r = p->r;
    if (r->out->header.kvt_fs_offset == 0) {
        add(p, finding_level::warning,
            "-kvt=" + printable(*p->o.kvt_out) + ": the packet has no KVT_FS area: the updater only warns, writes no "
                                                 "image and leaves an earlier /tmp/fwupd.result as it was");
        return true;
    }
    *status = r->kvt.magic_status;
    if (*status != ST_OK) return false;
    if (!create_image_file(p, status)) return false;
    if (!p->outcome_known) return true;
    // A good image, and the result file written after it, leave ST_OK whatever came before.
    *status = r->kvt.sum_status;
    return *status == ST_OK;
}

// ---- step 8: the version gate ----------------------------------------------------------------

struct reader_comparison {
    int order;                 // below, at or above 0 as a reader orders the two texts
    bool digit_counts_differ;  // decided by two numbers of different digit counts
};

// How a person reads two versions: runs of digits as numbers, everything else as text, and
// a text that goes on after the other's end as the greater one.
reader_comparison compare_as_reader(const std::string& a, const std::string& b) {
    auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            size_t a_end = i, b_end = j;
            while (a_end < a.size() && is_digit(a[a_end])) ++a_end;
            while (b_end < b.size() && is_digit(b[b_end])) ++b_end;
            std::string x = a.substr(i, a_end - i), y = b.substr(j, b_end - j);
            x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
            y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
            if (x.size() != y.size()) return {x.size() < y.size() ? -1 : 1, true};
            if (x != y) return {x < y ? -1 : 1, false};
            i = a_end;
            j = b_end;
        } else {
            if (a[i] != b[j]) return {uint8_t(a[i]) < uint8_t(b[j]) ? -1 : 1, false};
            ++i;
            ++j;
        }
    }
    return {i < a.size() ? 1 : (j < b.size() ? -1 : 0), false};
}

// The gate compares text over the argument's length; a reader expects otherwise now and then.
void check_version_texts(process* p, const std::string& record, const std::string& wanted) {
    bool gate_passes = version_is_newer(record.c_str(), wanted.c_str());
    reader_comparison reader = compare_as_reader(record, wanted);
    if (gate_passes == (reader.order > 0)) return;
    const std::string option = "-version=" + printable(wanted);
    const std::string shown = "\"" + printable(record) + "\"";
    const char* outcome = gate_passes ? "passes" : "refuses";
    std::string why;
    if (wanted.empty()) {
        why = option + " is empty: the gate compares nothing and refuses every record";
    } else if (record.size() > wanted.size() && record.compare(0, wanted.size(), wanted) == 0) {
        why = format("the record %s is longer than %s: the gate compares only its first %zu characters, which equal "
                     "the argument, and refuses it",
                     shown.c_str(), option.c_str(), wanted.size());
    } else if (reader.digit_counts_differ) {
        why = format("the record %s and %s hold numbers of different digit counts: the gate compares them as text, "
                     "digit by digit, and %s the record",
                     shown.c_str(), option.c_str(), outcome);
    } else {
        why = format("the gate compares the record %s with %s as text and %s it", shown.c_str(), option.c_str(),
                     outcome);
    }
    add(p, finding_level::warning,
        why + format(", where a reader would expect it %s", gate_passes ? "refused" : "to pass"));
}

// What a script sees of a refusal's status, as the exit map gives it.
std::string exit_text(int status) {
    int exit_value = 0;
    if (mapped_exit_value(status, &exit_value)) return format("exit %d", exit_value);
    return format("exit %d: the updater returns %d, of which a script sees the low 8 bits", exit_value & 0xFF,
                  exit_value);
}

// The refusal of one rule of the check (about the entry c, when there is one): the run ends
// before anything is staged, listed, extracted or programmed. Returns status.
int refused_before_acting(process* p, const checked_entry* c, const std::string& why, int status) {
    const std::string text = why + ": the updater refuses the packet before it acts, and nothing is staged, listed, "
                                    "extracted or programmed (" + exit_text(status) + ")";
    if (c != nullptr) add(p, *c, finding_level::error, text);
    else add(p, finding_level::error, text);
    return status;
}

// The gate's refusal: at step 8, or in a check-first build before the run acts.
void not_newer(process* p, const std::string& why) {
    if (board_checks_first(p->r->board)) refused_before_acting(p, nullptr, why, ST_NOT_NEWER);
    else add(p, finding_level::error, why + ": nothing is programmed (exit 4)");
}

// Step 8, or the check's gate in a check-first build; false when the run ends here, with
// *status.
bool apply_version_gate(process* p, int* status) {
    const std::string& wanted = *p->o.min_version;
    const checked_entry* vers = first_with_tag(p->r, TAG_VERS);
    if (vers == nullptr) {
        add(p, finding_level::warning,
            "-version=" + printable(wanted) + ": the packet has no \"vers\" record, so the gate does not apply and "
                                              "the selected components are programmed whatever their version");
        return true;
    }
    std::string record;
    if (!version_record(p->r, *vers, &record)) {
        *status = ST_BAD_PACKET;
        return false;
    }
    check_version_texts(p, record, wanted);
    if (version_is_newer(record.c_str(), wanted.c_str())) {
        *status = ST_OK;
        return true;
    }
    const std::string option = "-version=" + printable(wanted);
    not_newer(p, option + ": the version record \"" + printable(record) + "\" is not newer");
    *status = ST_NOT_NEWER;
    return false;
}

// The gate's hook at step 8: a check-first build applied the gate before it acted and gets
// here only when it passed, which leaves ST_OK; the other builds apply it here.
bool gate_at_its_step(process* p, int* status) {
    if (!board_checks_first(p->r->board)) return apply_version_gate(p, status);
    *status = ST_OK;
    return true;
}

// ---- step 9: the components ---------------------------------------------------------------------

int component_status(const reading* r, const checked_entry& c) {
    if (!range_fault(c.entry).empty()) return ST_USAGE;
    if (is_erase(c)) return ST_OK;
    return payload_fault(r, c).empty() ? ST_OK : ST_BAD_PACKET;
}

std::string target_text(const mh_entry& e) {
    mtd_target target;
    if (!find_flash_target(e.flash, uint32_t(e.len), &target)) return "no flash area";
    return format("%s +0x%06X", target.device, unsigned(target.offset));
}

planned_component planned(const reading* r, const checked_entry& c, int status) {
    const mh_entry& e = c.entry;
    planned_component step = {status != ST_OK ? plan_action::fails
                                              : (is_image(c) ? plan_action::programs : plan_action::erases),
                              index_of(r, c), e.flash, uint32_t(e.len), "", 0, is_image(c), c.position};
    mtd_target target;
    if (find_flash_target(e.flash, uint32_t(e.len), &target)) {
        step.device = target.device;
        step.device_offset = uint32_t(target.offset);
    }
    return step;
}

std::string programmed_line(const reading* r, const checked_entry& c, int status) {
    const mh_entry& e = c.entry;
    std::string line = status != ST_OK ? "fails " : (is_image(c) ? "programs " : "erases ");
    line += entry_name(r, c) + format(": %u bytes at flash 0x%08X (%s)", uint32_t(e.len), e.flash,
                                      target_text(e).c_str());
    // The updater's listing shows offs, counted from the MH area; its handler the file offset.
    if (is_image(c)) line += format(", payload at packet offset 0x%08X (offs 0x%08X)", c.position, e.offs);
    return line;
}

// -exec=TAG that programs nothing is most likely a typo.
void check_exec_selection(process* p, const std::vector<const checked_entry*>& selected) {
    const updater_options& o = p->o;
    if (o.exec_all || o.exec_id == std::array<char, TAG_SIZE>{}) return;
    for (const checked_entry* c : selected) {
        if (is_image(*c) || is_erase(*c)) return;
    }
    const std::string option = "-exec=" + printable(o.exec_id.data(), TAG_SIZE);
    if (selected.empty()) {
        add(p, finding_level::warning,
            option + " selects no component: the packet has no entry of that tag (four bytes, case counts), so "
                     "nothing is programmed");
    } else {
        add(p, *selected.front(), finding_level::warning,
            option + " selects " + entry_name(p->r, *selected.front()) + ", which no handler programs: nothing is "
                                                                          "programmed");
    }
}

// An erase range and an image that the same run writes, in the order the run writes them.
void check_erased_images(process* p, const std::vector<const checked_entry*>& done) {
    for (size_t i = 0; i < done.size(); ++i) {
        for (size_t j = i + 1; j < done.size(); ++j) {
            const checked_entry &a = *done[i], &b = *done[j];
            if (is_image(a) == is_image(b)) continue;
            flash_span span = shared_flash(a.entry, b.entry);
            if (span.start >= span.end) continue;
            std::string range = format("0x%08X to 0x%08X", unsigned(span.start), unsigned(span.end - 1));
            std::string first = entry_name(p->r, a), second = entry_name(p->r, b);
            if (is_image(a)) {
                add(p, b, finding_level::warning,
                    second + " erases " + range + " after " + first +
                        " is programmed there in the same run: those bytes of the image end up erased");
            } else {
                add(p, a, finding_level::warning,
                    first + " erases " + range + " before " + second +
                        " is programmed there in the same run: the image is written over it");
            }
        }
    }
}

// Step 9: every selected component runs, the first failure decides.
int run_components(process* p, int run_status) {
    const fwupd_options selection = options_of(p->o);
    std::vector<const checked_entry*> selected, done;
    int failure = ST_OK;
    for (const checked_entry& c : p->r->out->entries) {
        if (!is_selected(&c.entry, &selection)) continue;
        selected.push_back(&c);
        if (!is_image(c) && !is_erase(c)) continue;
        int status = component_status(p->r, c);
        p->r->out->programmed.push_back(programmed_line(p->r, c, status));
        p->r->out->plan.push_back(planned(p->r, c, status));
        if (status == ST_OK) done.push_back(&c);
        failure = first_failure(failure, status);
    }
    check_exec_selection(p, selected);
    check_erased_images(p, done);
    return status_after_components(run_status, failure);
}

// ---- the run ------------------------------------------------------------------------------------

// Steps 6 to 9 of the run (as numbered in run.cpp), from the listing on; the listing itself
// changes nothing.
int run_after_staging(process* p, int status) {
    if (p->o.kvt_out && !extract_image(p, &status)) return status;
    if (!p->outcome_known) return status;
    if (p->o.min_version && !gate_at_its_step(p, &status)) return status;
    return run_components(p, status);
}

// ---- the check of a board maker's build, before the run acts ----------------------------

std::string hardware_text(const uint8_t* id) { return format("%02x:%02x:%02x:%02x", id[0], id[1], id[2], id[3]); }

int check_hardware(process* p) {
    const std::vector<hardware_id>& list = p->r->board.hardware;
    const uint8_t* hardware = p->r->out->header.hardware;
    if (list.empty() || hardware_accepted(hardware, list.data(), list.size())) return ST_OK;
    std::string taken;
    for (const hardware_id& id : list) taken += (taken.empty() ? "" : ",") + hardware_text(id.bytes);
    return refused_before_acting(p, nullptr,
                                 "the packet is for hardware " + hardware_text(hardware) +
                                     ", not for this board (its updater takes " + taken + ")",
                                 ST_BAD_PACKET);
}

// The signed updater acts on nothing that its trusted keys have not signed.
int check_signature(process* p) {
    const board_model& board = p->r->board;
    if (!board.trusts_key || board.signature_verifies) return ST_OK;
    return refused_before_acting(p, nullptr, board.signature_line + ": an updater built with this key refuses it",
                                 ST_BAD_PACKET);
}

// The signed build does not expand an area shorter than its magic.
int check_area_for_expansion(process* p) {
    const kvt_header& h = p->r->out->header;
    if (!p->r->board.trusts_key || !area_refused(bool(p->o.kvt_out), h)) return ST_OK;
    const std::string option = "-kvt=" + printable(*p->o.kvt_out);
    return refused_before_acting(p, nullptr,
                                 option + format(": the KVT_FS area of %d bytes cannot hold its magic", h.kvt_fs_len),
                                 ST_BAD_PACKET);
}

int check_flash_ranges(process* p, const fwupd_options& options) {
    for (const checked_entry& c : p->r->out->entries) {
        if (!flash_written_by_run(&c.entry, &options) || flash_range_fits(&c.entry)) continue;
        return refused_before_acting(p, &c, entry_name(p->r, c) + ": " + range_fault(c.entry), ST_BAD_PACKET);
    }
    return ST_OK;
}

// The gate comes before the hand-over, so an older packet's updater never runs.
int check_version_first(process* p, const fwupd_options& options) {
    if (!p->o.min_version) return ST_OK;
    const checked_entry* vers = first_with_tag(p->r, TAG_VERS);
    if (gate_misses_its_record(&options, vers != nullptr ? &vers->entry : nullptr)) {
        return refused_before_acting(p, nullptr,
                                     "-version=" + printable(*p->o.min_version) +
                                         ": the packet has no \"vers\" record to show that it is newer",
                                     ST_NOT_NEWER);
    }
    int status = ST_OK;
    if (apply_version_gate(p, &status)) return ST_OK;
    if (status != ST_NOT_NEWER) {
        refused_before_acting(p, vers, entry_name(p->r, *vers) + ": the version record cannot be read", status);
    }
    return status;
}

int refused_payload(process* p, const checked_entry& c) {
    return refused_before_acting(p, &c, entry_name(p->r, c) + ": " + payload_fault(p->r, c), ST_BAD_PACKET);
}

// The directory entry of the updater that the run stages; null when it stages none.
const mh_entry* staged_updater(const process* p) {
    const checked_entry* fwup = first_with_tag(p->r, TAG_FWUP);
    return stages_updater(fwup != nullptr, p->staged) ? &fwup->entry : nullptr;
}

int check_payloads_not_empty(process* p, const fwupd_options& options) {
    const mh_entry* staged = staged_updater(p);
    for (const checked_entry& c : p->r->out->entries) {
        if (written_payload_empty(&c.entry, staged, &options)) return refused_payload(p, c);
    }
    return ST_OK;
}

// Every payload that the run writes, read whole; the unsigned build holds it to its digest,
// the signed one has held it to its signed hash with the signature.
int check_written_payloads(process* p, const fwupd_options& options) {
    if (p->r->board.trusts_key) return ST_OK;
    const mh_entry* staged = staged_updater(p);
    for (const checked_entry& c : p->r->out->entries) {
        if (payload_written_by_run(&c.entry, staged, &options) && !payload_fault(p->r, c).empty()) {
            return refused_payload(p, c);
        }
    }
    return ST_OK;
}

int check_header(process* p, int run_status) {
    if (run_status == ST_OK) return ST_OK;
    // The reader's finding has said why.
    return refused_before_acting(p, nullptr, "the header is refused, and a board maker's build refuses the packet whole",
                                 run_status);
}

int run_check_step(process* p, check_step step, int run_status, const fwupd_options& options) {
    switch (step) {
        case check_step::header: return check_header(p, run_status);
        case check_step::hardware: return check_hardware(p);
        case check_step::signature: return check_signature(p);
        case check_step::area: return check_area_for_expansion(p);
        case check_step::flash_ranges: return check_flash_ranges(p, options);
        case check_step::version: return check_version_first(p, options);
        case check_step::empty_payloads: return check_payloads_not_empty(p, options);
        case check_step::written_payloads: return check_written_payloads(p, options);
    }
    return ST_OK;
}

// The updater's check before acting, step by step in its order; run_status is what opening
// the packet and reading its directory left.
int check_before_acting(process* p, int run_status) {
    const board_model& board = p->r->board;
    if (!board_is_makers_build(board)) return ST_OK;
    const fwupd_options options = options_of(p->o);
    size_t steps = board_checks_first(board) ? CHECK_STEP_COUNT : HARDWARE_LIST_STEP_COUNT;
    return walk_check_steps(steps, [&](check_step step) { return run_check_step(p, step, run_status, options); });
}

run_result run_process(reading* r, const updater_options& o, bool staged) {
    process p = {r, o, staged, true};
    int status = ST_OK;
    named_file open;
    if (!parse_arguments(&p, &open, &status)) return finish(&p, status);
    if (open == named_file::unknown) {
        p.outcome_known = false;
        return finish(&p, status);
    }
    // A file without a packet header leaves an all-zero one: nothing is read or done.
    if (open == named_file::not_a_packet) return finish(&p, ST_BAD_PACKET);
    if (r->out->header.mh_offset != 0) {
        status = r->directory_status;
        if (status != ST_OK) return finish(&p, status);
    }
    int check = check_before_acting(&p, status);
    if (check != ST_OK) return finish(&p, check);
    const checked_entry* fwup = first_with_tag(r, TAG_FWUP);
    if (staged_updater(&p) != nullptr) {
        int staging = staging_status(r, *fwup);
        if (staging == ST_OK) return hand_over(&p, *fwup);
        // A failed staging lets this updater do the rest itself; its status stays unless a
        // later step succeeds.
        status = staging;
    }
    return finish(&p, run_after_staging(&p, status));
}

}  // namespace

run_result follow_run(reading* r, const updater_options& line) { return run_process(r, line, false); }

}  // namespace packet_reading

updater_options parse_updater_options(const std::vector<std::string>& args, const std::string& packet_name) {
    updater_options line;
    line.args = args;
    line.packet_name = packet_name.empty() ? DEFAULT_PACKET_NAME : packet_name;
    bool named = std::any_of(args.begin(), args.end(), [&line](const std::string& arg) {
        return packet_reading::is_file_name(arg) && packet_reading::same_path(arg, line.packet_name);
    });
    if (!named) line.args.push_back(line.packet_name);
    return packet_reading::read_command_line(line);
}
