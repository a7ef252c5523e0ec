// Every failure path of a run: a counting run finds how many calls of each kind (open,
// seek, read, write, close, the stream calls and their buffer refills and flushes, malloc,
// chmod, rename, execv, mkstemp) a run of each kind makes, then the walk fails each of
// those calls in turn. At every step the run must end with a value of the exit map (255
// only for a failed hand-over) and the failure's own message, without a crash, with no descriptor or buffer left behind, no
// temporary file left in /tmp or beside the image file, and with flash untouched outside
// the selected components' ranges. A build that checks the packet before it acts must
// leave flash, /tmp and an earlier image file as they were when it refuses.
//
// The walk runs over whichever updater QUOR_FWUPD names: its packets and the reads it
// expects follow the build (updater_build.h). A signed build is given packets signed by a
// trusted test key, and reads and hashes every bound byte before it acts; a check-first
// build reads the payloads it writes before it acts, and reads one again only when it had
// no memory to keep it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "board.h"
#include "lz77_compress.h"
#include "packet_builder.h"
#include "reliability/reliability.h"
#include "status.h"
#include "updater_build.h"

namespace {

using namespace reliability;

const std::string PACKET = "p.pTFT";
const std::string KVT_OUT = "out.img";
constexpr size_t HASH_BLOCK = 65536;  // the blocks in which a check reads what it does not keep

// A packet reader's failure, by the message it reports; "%E" stands for the errno.
const std::string HEADER_READ = "[fwu] ***E: cannot read KVT header\n";
const std::string ENTRY_READ = "[fwu] ***E: cannot read MH header\n";
const std::string IMAGE_READ = "[fwu] ***E: cannot read record(0), errno=%E\n";
const std::string FWUP_READ = "[fwu] ***E: cannot read record, errno=%E\n";
const std::string VERSION_READ = "[fwu] ***E: cannot read version record, errno=%E\n";
const std::string MAGIC_READ = "[fwu] ***E: cannot read LZ77 magic word: %E\n";
const std::string DIRECTORY_SEEK = "[fwu] ***E: seek to MH packet header: %E\n";
const std::string RECORD_SEEK = "[fwu] ***E: cannot seek to record, errno=%E\n";
const std::string VERSION_SEEK = "[fwu] ***E: cannot seek to version record, errno=%E\n";
const std::string KVT_SEEK = "[fwu] ***E: seek to KVT_FS packet: %E\n";
const std::string NO_KVT_WARNING = "[fwu] ***W: no KVT software found in packet\n";
// A signed build's: the "sign" record that cannot be read, any other bound byte that cannot
// be read, and the KVT_FS area whose stream failed while the expander read it.
const std::string SIGN_READ = "[fwu] ***E: malformed signature record\n";
const std::string SIGNED_READ = "[fwu] ***E: cannot read signed data, errno=%E\n";
const std::string AREA_CHANGED = "[fwu] ***E: KVT_FS area changed since its signature was checked\n";
// The stream over the KVT_FS area has no descriptor; the preload names it so.
const std::string AREA_STREAM = "fd-2";

const updater_build& build() { return build_under_test(); }
bool checks_first() { return build().checks_first; }
std::string checked_read(const std::string& tag) { return "[fwu] ***E: cannot read record '" + tag + "', errno=%E\n"; }

struct run_kind {
    std::string name;
    std::vector<std::string> options;  // before the packet name
    packet_plan packet;
    std::vector<flash_range> ranges;          // what the selected components program
    std::vector<std::string> written;         // the payloads that the run writes
    std::string unkept;                       // one of them that a check has no memory to keep
    bool extraction = false;
    bool gate = false;
    bool hands_over = false;
    bytes earlier_output;                     // what KVT_OUT holds before the run; empty: none
    std::vector<std::string> packet_reads;    // the message of the packet's i-th fread
    std::vector<std::string> packet_seeks;    // the message of the packet's i-th fseek
    size_t checked_reads = 0;                 // how many of them the reader and the check make
};

run_kind new_run(const std::string& name, std::vector<std::string> options, std::vector<std::string> written) {
    run_kind k;
    k.name = name;
    k.options = std::move(options);
    k.written = std::move(written);
    return k;
}

bool writes(const run_kind& k, const std::string& tag) {
    return std::find(k.written.begin(), k.written.end(), tag) != k.written.end();
}

// A check-first build reads a payload that the run writes whole before it acts and keeps it
// for the handler, unless it has no memory for it.
bool kept_by_check(const run_kind& k, const std::string& tag) { return checks_first() && tag != k.unkept; }

std::string tag_of(const component_plan& c) { return std::string(c.tag.begin(), c.tag.end()); }

void add(std::vector<std::string>* list, const std::string& message, size_t times = 1) {
    list->insert(list->end(), times, message);
}

size_t blocks_of(size_t length) { return (length + HASH_BLOCK - 1) / HASH_BLOCK; }

// The reads of the signed build's check, right after the directory: the "sign" record, the
// header again, the KVT_FS area, then every payload but an erase's, in directory order: one
// read for a payload that it keeps, blocks for the others.
void add_signature_check(run_kind* k, const std::vector<std::string>& written) {
    add(&k->packet_seeks, SIGN_READ);
    add(&k->packet_reads, SIGN_READ);
    add(&k->packet_seeks, SIGNED_READ);
    add(&k->packet_reads, SIGNED_READ);
    if (!k->packet.kvt_fs.empty()) {
        add(&k->packet_seeks, SIGNED_READ);
        add(&k->packet_reads, SIGNED_READ, blocks_of(k->packet.kvt_fs.size()));
    }
    for (const component_plan& c : k->packet.components) {
        const std::string tag = tag_of(c);
        if (tag == "eras" || tag == "sign") continue;
        const bool kept = std::find(written.begin(), written.end(), tag) != written.end() && kept_by_check(*k, tag);
        add(&k->packet_seeks, SIGNED_READ);
        add(&k->packet_reads, SIGNED_READ, kept ? 1 : blocks_of(c.payload.size()));
    }
}

// The unsigned check-first build's: each payload that the run writes, in directory order,
// read whole, or in blocks when it cannot be kept.
void add_written_payload_check(run_kind* k, const std::vector<std::string>& written) {
    for (const component_plan& c : k->packet.components) {
        const std::string tag = tag_of(c);
        if (std::find(written.begin(), written.end(), tag) == written.end()) continue;
        add(&k->packet_seeks, checked_read(tag));
        add(&k->packet_reads, checked_read(tag), kept_by_check(*k, tag) ? 1 : blocks_of(c.payload.size()));
    }
}

// The packet's reads and seeks in one process of the run, by the message that each one's
// failure shows. The staged copy of a hand-over stages nothing.
void add_process_calls(run_kind* k, bool staged_copy) {
    std::vector<std::string> written = k->written;
    if (staged_copy) written.erase(std::remove(written.begin(), written.end(), "fwup"), written.end());
    add(&k->packet_reads, HEADER_READ);
    if (k->packet.with_directory) {
        add(&k->packet_seeks, DIRECTORY_SEEK);
        add(&k->packet_reads, ENTRY_READ, k->packet.components.size() + 1);
    }
    if (build().is_signed()) add_signature_check(k, written);
    // A check-first build applies the gate in its check, the default build after the image.
    if (k->gate && checks_first()) {
        add(&k->packet_seeks, VERSION_SEEK);
        add(&k->packet_reads, VERSION_READ);
    }
    if (checks_first() && !build().is_signed()) add_written_payload_check(k, written);
    if (!staged_copy) k->checked_reads = k->packet_reads.size();
    // The handlers read what the check did not keep, in the run's order.
    if (k->hands_over && !staged_copy && !kept_by_check(*k, "fwup")) {
        add(&k->packet_seeks, RECORD_SEEK);
        add(&k->packet_reads, FWUP_READ);
    }
    if (k->extraction) {
        add(&k->packet_seeks, KVT_SEEK);
        add(&k->packet_reads, MAGIC_READ);
    }
    if (k->gate && !checks_first()) {
        add(&k->packet_seeks, VERSION_SEEK);
        add(&k->packet_reads, VERSION_READ);
    }
    for (const std::string& tag : written) {
        if (tag == "fwup" || kept_by_check(*k, tag)) continue;
        add(&k->packet_seeks, RECORD_SEEK);
        add(&k->packet_reads, IMAGE_READ);
    }
}

bytes text_bytes(const std::string& text) { return bytes(text.begin(), text.end()); }

component_plan uart() { return make_component("uart", text_bytes("uart settings")); }

run_kind listing_run() {
    run_kind k = new_run("listing", {"-list"}, {});
    k.packet.components = {uart(), make_component("vers", text_bytes("3.01a")),
                           make_component("linx", pattern(1000, 3), AREA1)};
    return k;
}

// A signature lies in the directory: a signed build's image comes with one.
run_kind extraction_run(const std::string& name) {
    run_kind k = new_run(name, {"-kvt=" + KVT_OUT}, {});
    k.packet.with_directory = build().is_signed();
    if (k.packet.with_directory) k.packet.components = {uart()};
    k.packet.kvt_fs = make_kvt_fs_area(pattern(50000, 5), true);
    k.extraction = true;
    return k;
}

// A signed build writes the image beside an earlier one, which it replaces only once the
// area is known to be as signed.
run_kind replacing_extraction_run() {
    run_kind k = extraction_run("replacing_extraction");
    k.earlier_output = pattern(3000, 6);
    return k;
}

run_kind image_run(const std::string& tag) {
    run_kind k = new_run(tag, {"-exec=" + tag}, {tag});
    // Another image that is not selected: its range must stay as it was.
    flash_range selected;
    if (tag == "linx") {
        selected = {AREA1 + 0x20000, pattern(2 * BLOCK + 1000, 7), 2 * BLOCK + 1000};
        k.packet.components = {uart(), make_component("rtfs", pattern(3000, 8), AREA2)};
    } else {
        selected = {AREA2 + 0x30000, pattern(BLOCK + 500, 9), BLOCK + 500};
        k.packet.components = {uart(), make_component("linx", pattern(1000, 10), AREA1)};
    }
    k.packet.components.push_back(make_component(tag, selected.image, selected.flash));
    k.ranges = {selected};
    return k;
}

// The check had no memory to keep the image: the handler reads it again, checks it once
// more and writes it.
run_kind image_reread_run() {
    run_kind k = image_run("linx");
    k.name = "linx_reread";
    k.unkept = "linx";
    return k;
}

run_kind erase_run() {
    run_kind k = new_run("eras", {"-exec=eras"}, {});
    flash_range range{AREA1 + 0x1000, {}, 2 * BLOCK + 300};
    k.packet.components = {uart(), make_erase(range.flash, range.length)};
    k.ranges = {range};
    return k;
}

// Every kind of component in one run: a failed component must not keep the later ones
// from being programmed.
run_kind all_components_run() {
    run_kind k = new_run("all_components", {"-exec_all"}, {"linx", "rtfs"});
    k.ranges = {{AREA1 + 0x10000, pattern(BLOCK + 3000, 11), BLOCK + 3000},
                {AREA2 + 0x20000, pattern(2000, 12), 2000},
                {AREA1 + 0x100000, {}, BLOCK + 17}};
    k.packet.components = {uart(), make_component("linx", k.ranges[0].image, k.ranges[0].flash),
                           make_component("rtfs", k.ranges[1].image, k.ranges[1].flash),
                           make_erase(k.ranges[2].flash, k.ranges[2].length)};
    return k;
}

run_kind version_gate_run() {
    run_kind k = new_run("version_gate", {"-version=3.00c", "-exec_all"}, {});
    flash_range range{AREA2 + 0x100, {}, BLOCK};
    k.packet.components = {uart(), make_component("vers", text_bytes("3.01a")), make_erase(range.flash, range.length)};
    k.ranges = {range};
    k.gate = true;
    return k;
}

bytes updater_bytes() {
    bytes data;
    EXPECT_TRUE(read_file(updater_path(), &data)) << updater_path();
    return data;
}

// The running program stages the packet's updater and hands over to it; the staged copy
// then reads the packet again and does the erase. The walk covers the calls of both.
run_kind self_update_run() {
    run_kind k = new_run("self_update", {"-exec_all"}, {"fwup"});
    flash_range range{AREA2, {}, BLOCK};
    k.packet.components = {uart(), make_component("fwup", updater_bytes()), make_erase(range.flash, range.length)};
    k.ranges = {range};
    k.hands_over = true;
    return k;
}

// The check had no memory to keep the updater: it is read again and checked once more
// before it is staged.
run_kind self_update_reread_run() {
    run_kind k = self_update_run();
    k.name = "self_update_reread";
    k.unkept = "fwup";
    return k;
}

run_kind any_run_kind_named(const std::string& name) {
    if (name == "listing") return listing_run();
    if (name == "extraction") return extraction_run(name);
    if (name == "replacing_extraction") return replacing_extraction_run();
    if (name == "linx" || name == "rtfs") return image_run(name);
    if (name == "linx_reread") return image_reread_run();
    if (name == "eras") return erase_run();
    if (name == "version_gate") return version_gate_run();
    if (name == "all_components") return all_components_run();
    if (name == "self_update_reread") return self_update_reread_run();
    return self_update_run();
}

// Each run's packet is built, and signed, for the updater under test; the reads that it
// makes of it follow.
run_kind run_kind_named(const std::string& name) {
    run_kind k = any_run_kind_named(name);
    k.packet = taken_by_build(k.packet);
    add_process_calls(&k, false);
    if (k.hands_over) add_process_calls(&k, true);
    return k;
}

// Why a run kind does not apply to the updater under test, or an empty text.
std::string not_for_this_build(const std::string& name) {
    if (name == "replacing_extraction" && !build().is_signed()) {
        return "only a signed build keeps an earlier image file until the new one is known to be as signed";
    }
    if ((name == "linx_reread" || name == "self_update_reread") && !checks_first()) {
        return "only a build that checks first keeps the payloads it writes";
    }
    return std::string();
}

// The errno each kind of call fails with: distinct, so a message shows whose errno it took.
struct call_fault {
    const char* kind;
    int error;
};


// What one failed call must lead to.
struct outcome {
    bool known = true;             // false: a call the walk has no rule for
    bool same_as_baseline = false; // the failure is not observable: the run is the undisturbed one
    bool output_placed = false;    // the image file has its new contents all the same
    bool hand_over_failed = false; // exit value 255
    int status = ST_OK;            // for the others: the status that reaches the final stage
    std::vector<std::string> messages;  // the new error messages, in order
    std::string shows;                  // a further text the output must hold
    std::string note;
};

std::string with_errno(std::string message, int error) {
    size_t at = message.find("%E");
    if (at != std::string::npos) message.replace(at, 2, std::to_string(error));
    return message;
}

bool starts_with(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

bool is_packet(const std::string& what) {
    return starts_with(what, PACKET + " ") || what.find("/" + PACKET) != std::string::npos;
}

// The image file, or the fresh file beside it that a signed build writes first.
bool is_kvt_out(const std::string& what) {
    return starts_with(what, KVT_OUT + " ") || starts_with(what, KVT_OUT + ".") ||
           what.find("/" + KVT_OUT) != std::string::npos;
}

std::string device_of(const std::string& what) { return what.substr(0, what.find(' ')); }

// True when a malloc's "<size> program" is the size of a payload that the run writes.
bool is_written_payload_size(const run_kind& k, const std::string& what) {
    const std::string size = device_of(what);
    return std::any_of(k.packet.components.begin(), k.packet.components.end(), [&](const component_plan& c) {
        return writes(k, tag_of(c)) && std::to_string(c.payload.size()) == size;
    });
}

// A check-first build's buffer for a payload that the run writes is the first of its size
// since the packet was opened; the handler's own, for a payload it reads again, comes later.
bool is_checks_buffer(const run_kind& k, const std::vector<counted_call>& log, size_t at) {
    if (!checks_first() || log[at].what.find(" program") == std::string::npos || !is_written_payload_size(k, log[at].what)) {
        return false;
    }
    for (size_t i = at; i-- > 0;) {
        if (log[i].kind == "fopen" && is_packet(log[i].what)) return true;
        if (log[i].kind == "malloc" && log[i].what == log[at].what) return false;
    }
    return true;
}

outcome failed(int status, std::vector<std::string> messages) {
    outcome o;
    o.status = status;
    o.messages = std::move(messages);
    return o;
}

outcome unknown(const counted_call& call) {
    outcome o;
    o.known = false;
    o.note = call.kind + " " + std::to_string(call.index) + " " + call.what;
    return o;
}

outcome flash_failure(const counted_call& call, int error) {
    const std::string device = device_of(call.what);
    const bool writing = call.what.find(" wronly") != std::string::npos;
    if (call.kind == "open") {
        return failed(ST_DEVICE, {"***E: opening device " + device + (writing ? " for writing" : " for reading")});
    }
    if (call.kind == "lseek") {
        std::string offset = call.what.substr(call.what.rfind(' ') + 1);
        return failed(ST_DEVICE, {std::string("***E: setting ") + (writing ? "wr" : "rd") + "-offset " + offset});
    }
    if (call.kind == "read") return failed(ST_DEVICE, {"***E: reading flash, errno=" + std::to_string(error)});
    if (call.kind == "write") return failed(ST_DEVICE, {"***E: writing to flash, errno=" + std::to_string(error)});
    // The block is done by then; a close that fails has nothing more to lose.
    if (call.kind == "close") {
        outcome o;
        o.same_as_baseline = true;
        return o;
    }
    return unknown(call);
}

// The stream over a signed build's KVT_FS area fails while the expander reads it, or while
// the rest of the area is hashed: the image is never taken. Closing it ends nothing.
outcome area_failure(const counted_call& call) {
    if (call.kind == "fclose") {
        outcome o;
        o.same_as_baseline = true;
        return o;
    }
    if (call.kind != "getc" && call.kind != "fread") return unknown(call);
    return failed(ST_BAD_PACKET, {AREA_CHANGED});
}

// The packet's n-th read or seek fails at the reader that makes it.
outcome packet_failure(const run_kind& k, const counted_call& call, unsigned long nth, int error) {
    if (call.kind == "fopen") {
        return failed(ST_USAGE, {"[fwu] ***E: cannot open packet file '" + PACKET + "', errno=" + std::to_string(error) + "\n",
                                 "[fwu] ***E: cannot open packet file\n"});
    }
    if (call.kind == "fclose") {
        outcome o;
        o.same_as_baseline = true;  // the run's work is over when the packet is closed
        return o;
    }
    // The expander's input ends there; the image is judged by its sum, which the bytes
    // missing from the end spoil.
    if (call.kind == "getc") {
        outcome o = failed(ST_BAD_PACKET, {});
        o.shows = ",Fatal error in InputBit !\n";
        return o;
    }
    const std::vector<std::string>* messages = call.kind == "fread"   ? &k.packet_reads
                                               : call.kind == "fseek" ? &k.packet_seeks
                                                                      : nullptr;
    // A signed build's expander reads the area through a stream that reads the packet.
    if (call.kind == "fread" && k.extraction && build().is_signed() && nth > messages->size()) {
        return area_failure(call);
    }
    if (messages == nullptr || nth == 0 || nth > messages->size()) return unknown(call);
    std::string message = with_errno((*messages)[nth - 1], error);
    std::vector<std::string> expected = {message};
    // A refused header leaves an all-zero header, so the extraction finds no image; a build
    // with any of the board maker's options refuses the packet there.
    if (message == HEADER_READ && k.extraction && build_under_test().default_build()) expected.push_back(NO_KVT_WARNING);
    return failed(ST_BAD_PACKET, expected);
}

// Creating the temporary file and renaming it onto the final name stand for the plain open
// of that name; writing and closing it for the plain write.
outcome staging_failure(const counted_call& call, int error) {
    if (call.kind == "mkstemp" || call.kind == "rename") return failed(ST_FILE_WRITE, {"***E: opening /tmp/fwupd"});
    if (call.kind == "chmod") {
        return failed(ST_FILE_WRITE, {"***E: chmod /tmp/fwupd, errno=" + std::to_string(error)});
    }
    if (call.kind == "write" || call.kind == "close") return failed(ST_FILE_WRITE, {"***E: writing /tmp/fwupd"});
    return unknown(call);
}

// The result file's mode is the one a plain open gives it, so setting it belongs to the open.
// The image file has its name by then.
outcome result_failure(const counted_call& call) {
    outcome o = unknown(call);
    if (call.kind == "mkstemp" || call.kind == "chmod" || call.kind == "rename") {
        o = failed(ST_FILE_WRITE, {"***E: error opening result file\n"});
    }
    if (call.kind == "write" || call.kind == "close") o = failed(ST_FILE_WRITE, {"***E: error writing result file\n"});
    o.output_placed = o.known;
    return o;
}

// A signed build's fresh file beside the image: making it, setting its mode, opening a
// stream on it and giving it the image's name stand for the plain open.
outcome kvt_out_failure(const counted_call& call, int error) {
    if (call.kind == "fopen" || call.kind == "mkstemp" || call.kind == "chmod" || call.kind == "malloc" ||
        call.kind == "rename") {
        return failed(ST_USAGE, {"[fwu] ***E: cannot open KVT output file '" + KVT_OUT + "', errno=" +
                                 std::to_string(error) + "\n"});
    }
    if (call.kind == "fclose" || call.kind == "putc") {
        return failed(ST_FILE_WRITE, {"[fwu] ***E: writing KVT output file '" + KVT_OUT + "', errno=" +
                                      std::to_string(error) + "\n"});
    }
    return unknown(call);
}

// Which of the packet's calls of its kind log[at] is, from 1.
unsigned long nth_packet_call(const std::vector<counted_call>& log, size_t at) {
    unsigned long nth = 0;
    for (size_t i = 0; i <= at; ++i) nth += log[i].kind == log[at].kind && is_packet(log[i].what);
    return nth;
}

// True when log[at] is the packet read whose failure shows message.
bool is_packet_read(const run_kind& k, const std::vector<counted_call>& log, size_t at, const std::string& message) {
    if (log[at].kind != "fread" || !is_packet(log[at].what)) return false;
    const unsigned long nth = nth_packet_call(log, at);
    return nth <= k.packet_reads.size() && k.packet_reads[nth - 1] == message;
}

// The counters are per kind, so the n-th packet read is the n-th fread of the packet; the
// calls before the failing one in the whole log tell which stream a library malloc serves.
outcome expected_outcome(const run_kind& k, const std::vector<counted_call>& log, size_t at, int error) {
    const counted_call& call = log[at];
    if (call.kind == "malloc") {
        // A check-first build's buffer for a payload that the run writes: without it, the
        // check passes the payload through its digest in blocks, and the handler reads it
        // again into a buffer of its own, with the run's output unchanged.
        if (is_checks_buffer(k, log, at)) {
            outcome o;
            o.same_as_baseline = true;
            return o;
        }
        // The program's own buffers: a component's payload or the erase's fill block.
        if (call.what.find(" program") != std::string::npos) {
            return failed(ST_NO_MEMORY, {"***E: out of memory allocating " + device_of(call.what) + " bytes\n"});
        }
        // The C library's: the stream that fopen is making, or a stream buffer, which the
        // library replaces by an unbuffered stream without a word.
        if (at > 0 && log[at - 1].kind == "fopen") {
            counted_call opening = log[at - 1];
            return is_packet(opening.what) ? packet_failure(k, opening, 0, error) : kvt_out_failure(opening, error);
        }
        // A signed build's streams: the one it opens on the fresh image file once its mode is
        // set, and the one over the KVT_FS area, made right after the magic is read.
        if (at > 0 && log[at - 1].kind == "chmod" && is_kvt_out(log[at - 1].what)) return kvt_out_failure(call, error);
        if (build().is_signed() && at > 0 && is_packet_read(k, log, at - 1, MAGIC_READ)) {
            return failed(ST_NO_MEMORY, {"***E: out of memory allocating " + std::to_string(sizeof(FILE)) + " bytes\n"});
        }
        outcome o;
        o.same_as_baseline = true;
        return o;
    }
    if (starts_with(call.what, "/dev/quor_core")) {
        // The trace goes to standard output all the same; only the errno differs.
        outcome o = failed(ST_OK, {"[fwu] ***E: opening device /dev/quor_core, " + std::to_string(error) + "\n"});
        o.status = -1;  // as the undisturbed run
        return o;
    }
    if (starts_with(call.what, "/dev/mtdblock")) return flash_failure(call, error);
    if (call.kind == "execv") {
        outcome o;
        o.hand_over_failed = true;
        return o;
    }
    if (call.what.find("/tmp/fwupd.result.") != std::string::npos) return result_failure(call);
    if (call.what.find("/tmp/fwupd.") != std::string::npos) return staging_failure(call, error);
    if (is_kvt_out(call.what)) return kvt_out_failure(call, error);
    if (is_packet(call.what)) return packet_failure(k, call, nth_packet_call(log, at), error);
    if (call.what == AREA_STREAM) return area_failure(call);
    return unknown(call);
}

// The new messages as the output shows them: without "[fwu] " and the line end.
std::vector<std::string> shown(const std::vector<std::string>& messages) {
    std::vector<std::string> texts;
    for (const std::string& message : messages) {
        for (const std::string& text : error_messages(message)) texts.push_back(text);
    }
    return texts;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "  " + line + "\n";
    return text.empty() ? "  (none)\n" : text;
}

// The last of the packet reads that the reader and the check before acting make.
size_t last_checked_read(const run_kind& k, const std::vector<counted_call>& log) {
    size_t reads = 0;
    for (size_t at = 0; at < log.size(); ++at) {
        if (log[at].kind == "fread" && is_packet(log[at].what) && ++reads == k.checked_reads) return at;
    }
    return log.size();
}

std::vector<std::string> folder_entries(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The files a run leaves: the board's /tmp and working folder, and the image file.
struct files_left {
    std::vector<std::string> tmp;
    std::vector<std::string> work;
    bytes output;
};

files_left files_of(const board& b) {
    files_left f{folder_entries(b.tmp_path("")), folder_entries(b.work_path("")), {}};
    read_file(b.work_path(KVT_OUT), &f.output);
    return f;
}

// A board with the run's flash, packet and earlier image file.
void prepare(board* b, const run_kind& k, const flash_pair& before) {
    b->set_flash1(before.flash1);
    b->set_flash2(before.flash2);
    b->write_packet(PACKET, k.packet);
    if (!k.earlier_output.empty()) {
        EXPECT_TRUE(write_file(b->work_path(KVT_OUT), k.earlier_output));
    }
}

// The undisturbed run: it must succeed and program what it should; its log names every call.
// A payload that the check cannot keep stays so in every run of the walk: the fault stands.
struct undisturbed {
    board_run run;
    std::vector<counted_call> log;
    std::vector<std::string> standing;  // the standing fault's settings; empty: none
    size_t standing_at = SIZE_MAX;      // its call in the log
    files_left files;
};

board_options options_for(const run_kind& k, const undisturbed& u, const std::string& log, const std::string& report) {
    board_options options;
    options.argv0 = UPDATER_NAME;
    options.args = k.options;
    options.args.push_back(PACKET);
    options.preload = {fault_library()};
    options.env = {"QUOR_FAULT_REPORT=" + report};
    options.env.insert(options.env.end(), u.standing.begin(), u.standing.end());
    if (!log.empty()) options.env.push_back("QUOR_FAULT_LOG=" + log);
    return options;
}

std::vector<counted_call> logged_run(const run_kind& k, const flash_pair& before, undisturbed* u) {
    board b("baseline");
    prepare(&b, k, before);
    const std::string report = b.root() + "/report";
    u->run = b.run(options_for(k, *u, b.root() + "/calls.log", report));
    holdings h = read_report(report);
    expect_nothing_left(h, "undisturbed run");
    EXPECT_EQ(h.injected.size(), u->standing.empty() ? 0u : 1u) << "the standing fault was not met";
    u->files = files_of(b);
    std::vector<counted_call> log = read_call_log(b.root() + "/calls.log");
    drop_board_folder(b);
    return log;
}

// The check's buffer for the payload that it cannot keep: the first program block of its size.
void find_standing_fault(const run_kind& k, const std::vector<counted_call>& log, undisturbed* u) {
    const auto unkept = std::find_if(k.packet.components.begin(), k.packet.components.end(),
                                     [&k](const component_plan& c) { return tag_of(c) == k.unkept; });
    ASSERT_NE(unkept, k.packet.components.end());
    const std::string what = std::to_string(unkept->payload.size()) + " program";
    for (size_t at = 0; at < log.size(); ++at) {
        if (log[at].kind != "malloc" || log[at].what != what) continue;
        u->standing = {"QUOR_FAULT_ALSO_CALL=malloc", "QUOR_FAULT_ALSO_AT=" + std::to_string(log[at].index)};
        u->standing_at = at;
        return;
    }
    ADD_FAILURE() << "the check allocates no block of " << what;
}

undisturbed counting_run(const run_kind& k, const flash_pair& before) {
    undisturbed u;
    u.log = logged_run(k, before, &u);
    if (!k.unkept.empty()) {
        find_standing_fault(k, u.log, &u);
        u.log = logged_run(k, before, &u);
    }
    EXPECT_EQ(u.run.exit_code, 0) << u.run.out << u.run.err;
    EXPECT_FALSE(sanitizer_report(u.run.err)) << u.run.err;
    flash_pair expected = programmed(before, k.ranges);
    EXPECT_TRUE(u.run.flash1 == expected.flash1 && u.run.flash2 == expected.flash2)
        << "the undisturbed run did not program what it should";
    if (k.extraction) {
        EXPECT_FALSE(u.files.output.empty()) << "the undisturbed run wrote no image";
    }
    return u;
}

void check_failed_run(const outcome& expected, const board_run& run, const board_run& baseline,
                      const std::string& context) {
    if (expected.same_as_baseline) {
        EXPECT_EQ(run.out, baseline.out) << context;
        EXPECT_EQ(run.exit_code, baseline.exit_code) << context;
        EXPECT_TRUE(run.flash1 == baseline.flash1 && run.flash2 == baseline.flash2) << context;
        return;
    }
    if (expected.hand_over_failed) {
        EXPECT_EQ(run.exit_code, EXIT_FAILED_HAND_OVER) << context << "\n" << run.out;
        EXPECT_TRUE(new_messages(run.out, baseline.out).empty()) << context << "\n" << run.out;
        EXPECT_NE(run.out.find("[fwu] '" + std::string(UPDATER_NAME) + "' returning -1 to shell\n"), std::string::npos)
            << context << "\n" << run.out;
        return;
    }
    EXPECT_LT(run.exit_code, EXIT_SIGNAL_BASE) << context << ": the run was ended by a signal\n" << run.out << run.err;
    std::vector<std::string> wanted = shown(expected.messages);
    int reported = expected.status < 0 ? baseline.exit_code : reported_exit(expected.status);
    if (reported > 255) wanted.push_back("***E: unexpected return code " + std::to_string(expected.status));
    std::vector<std::string> got = new_messages(run.out, baseline.out);
    EXPECT_EQ(got, wanted) << context << "\nnew messages:\n"
                           << joined_lines(got) << "expected:\n"
                           << joined_lines(wanted) << "output:\n"
                           << run.out;
    EXPECT_EQ(run.exit_code, reported & 0xFF) << context << "\n" << run.out;
    const std::string closing = "' returning " + std::to_string(reported) + " to shell\n";
    EXPECT_TRUE(run.out.size() >= closing.size() &&
                run.out.compare(run.out.size() - closing.size(), closing.size(), closing) == 0)
        << context << ": the run does not close with" << closing << run.out;
    if (expected.status < 0) {
        EXPECT_TRUE(run.flash1 == baseline.flash1 && run.flash2 == baseline.flash2) << context;
    }
    if (!expected.shows.empty()) {
        EXPECT_NE(run.out.find(expected.shows), std::string::npos) << context << "\n" << run.out;
    }
}

// No run leaves a temporary file: /tmp holds at most the staged updater and the result
// file, the working folder the packet and the image file. An earlier image file is replaced
// only by a whole image whose area held, and a refusal before the run acts leaves every file
// and flash as they were.
void check_files(const run_kind& k, const outcome& expected, bool refused, const board_run& run,
                 const flash_pair& before, const files_left& baseline, const files_left& after,
                 const std::string& context) {
    for (const std::string& name : after.tmp) {
        EXPECT_TRUE(name == "fwupd" || name == "fwupd.result") << context << ": /tmp holds " << name;
    }
    for (const std::string& name : after.work) {
        EXPECT_TRUE(name == PACKET || name == KVT_OUT) << context << ": the working folder holds " << name;
    }
    if (!k.earlier_output.empty()) {
        const bool placed = expected.same_as_baseline || expected.output_placed || expected.status < 0;
        EXPECT_TRUE(after.output == (placed ? baseline.output : k.earlier_output))
            << context << (placed ? ": the image file does not hold the new image" : ": the earlier image file changed");
    }
    if (!refused) return;
    EXPECT_TRUE(run.flash1 == before.flash1 && run.flash2 == before.flash2) << context << ": a refusal wrote flash";
    EXPECT_TRUE(after.tmp.empty()) << context << ": a refusal left files in /tmp";
    std::vector<std::string> work = {PACKET};
    if (!k.earlier_output.empty()) work.push_back(KVT_OUT);
    std::sort(work.begin(), work.end());
    EXPECT_EQ(after.work, work) << context << ": a refusal left files beside the packet";
}

// Fails the call at log[at] and checks what the run makes of it.
void walk_step(const run_kind& k, const flash_pair& before, const undisturbed& u, size_t at, int error) {
    const counted_call& call = u.log[at];
    const std::string context = k.name + ": " + call.kind + " " + std::to_string(call.index) + " (" + call.what +
                                ") fails with errno " + std::to_string(error);
    outcome expected = expected_outcome(k, u.log, at, error);
    if (!expected.known) {
        ADD_FAILURE() << "no rule for the call " << expected.note;
        return;
    }
    board b(call.kind + "_" + std::to_string(call.index));
    prepare(&b, k, before);
    const std::string report = b.root() + "/report";
    board_options options = options_for(k, u, std::string(), report);
    options.env.push_back("QUOR_FAULT_CALL=" + call.kind);
    options.env.push_back("QUOR_FAULT_AT=" + std::to_string(call.index));
    options.env.push_back("QUOR_FAULT_ERRNO=" + std::to_string(error));
    board_run run = b.run(options);

    holdings h = read_report(report);
    // The standing fault is met only by a run that gets as far.
    const std::string walked = call.kind + " " + std::to_string(call.index) + " ";
    EXPECT_TRUE(std::any_of(h.injected.begin(), h.injected.end(),
                            [&walked](const std::string& met) { return starts_with(met, walked); }))
        << context << ": the fault was not met";
    EXPECT_LE(h.injected.size(), u.standing.empty() ? 1u : 2u) << context;
    expect_nothing_left(h, context);
    EXPECT_FALSE(sanitizer_report(run.err)) << context << "\n" << run.err;
    EXPECT_TRUE(untouched_outside(k.ranges, before, run)) << context;
    EXPECT_TRUE(ranges_consistent(k.ranges, before, run)) << context;
    EXPECT_TRUE(one_component_at_most_unfinished(k.ranges, before, run)) << context;
    check_failed_run(expected, run, u.run, context);
    // A build that checks first refuses whatever fails before the run acts.
    const bool refused = checks_first() && !expected.same_as_baseline && !expected.hand_over_failed &&
                         expected.status > 0 && at <= last_checked_read(k, u.log);
    check_files(k, expected, refused, run, before, u.files, files_of(b), context);
    drop_board_folder(b);
}

// Kinds of call walked together in one case.
struct call_group {
    const char* name;
    std::vector<call_fault> faults;
};

const call_group k_call_groups[] = {
    {"descriptors", {{"open", EACCES}, {"close", EIO}}},
    {"transfers", {{"lseek", EINVAL}, {"read", EIO}, {"write", ENOSPC}}},
    {"streams",
     {{"fopen", EMFILE}, {"fseek", ESPIPE}, {"fread", EIO}, {"fwrite", ENOSPC}, {"fclose", ENOSPC}, {"getc", EIO},
      {"putc", ENOSPC}}},
    {"memory", {{"malloc", ENOMEM}}},
    {"files", {{"chmod", EPERM}, {"rename", EXDEV}, {"execv", ENOEXEC}, {"mkstemp", EROFS}}},
};

struct walk_case {
    const char* run;
    const call_group* group;
};

std::string walk_name(const walk_case& c) { return std::string(c.run) + "_" + c.group->name; }

std::ostream& operator<<(std::ostream& out, const walk_case& c) { return out << walk_name(c); }

class fault_walk : public ::testing::TestWithParam<walk_case> {};

TEST_P(fault_walk, EveryCallFailsInTurn) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const walk_case& c = GetParam();
    const std::string skipped = not_for_this_build(c.run);
    // The test without root reads the lead of this text: such a kind skips in its build too.
    if (!skipped.empty()) GTEST_SKIP() << "a run kind of another build: " << skipped;
    const run_kind k = run_kind_named(c.run);
    const flash_pair before = distinct_flash();
    const undisturbed u = counting_run(k, before);
    ASSERT_FALSE(testing::Test::HasFailure());

    size_t walked = 0;
    for (const call_fault& fault : c.group->faults) {
        for (size_t at = 0; at < u.log.size() && !testing::Test::HasFailure(); ++at) {
            if (u.log[at].kind != fault.kind || at == u.standing_at) continue;
            walk_step(k, before, u, at, fault.error);
            ++walked;
        }
    }
    EXPECT_GT(walked, 0u) << "a " << c.run << " run makes no call of these kinds: k_walked_groups lists it wrongly";
    printf("[  WALKED  ] %s %s: %zu injected faults\n", c.run, c.group->name, walked);
}

// The groups of call that each run makes, so that no case is made for a group that the run
// never calls (fault_walk_table checks the table against an undisturbed run of each).
struct walked_groups {
    const char* run;
    std::vector<std::string> groups;
};

const walked_groups k_walked_groups[] = {
    {"listing", {"descriptors", "streams", "memory"}},
    {"extraction", {"descriptors", "transfers", "streams", "memory", "files"}},
    {"replacing_extraction", {"descriptors", "transfers", "streams", "memory", "files"}},
    {"linx", {"descriptors", "transfers", "streams", "memory"}},
    {"linx_reread", {"descriptors", "transfers", "streams", "memory"}},
    {"rtfs", {"descriptors", "transfers", "streams", "memory"}},
    {"eras", {"descriptors", "transfers", "streams", "memory"}},
    {"all_components", {"descriptors", "transfers", "streams", "memory"}},
    {"version_gate", {"descriptors", "transfers", "streams", "memory"}},
    {"self_update", {"descriptors", "transfers", "streams", "memory", "files"}},
    {"self_update_reread", {"descriptors", "transfers", "streams", "memory", "files"}},
};

const call_group& group_named(const std::string& name) {
    for (const call_group& group : k_call_groups) {
        if (name == group.name) return group;
    }
    ADD_FAILURE() << "no call group " << name;
    return k_call_groups[0];
}

std::vector<walk_case> all_cases() {
    std::vector<walk_case> cases;
    for (const walked_groups& w : k_walked_groups) {
        for (const std::string& group : w.groups) cases.push_back({w.run, &group_named(group)});
    }
    return cases;
}

// The groups whose calls an undisturbed run makes, in the order of k_call_groups.
std::vector<std::string> groups_called(const std::vector<counted_call>& log) {
    std::vector<std::string> called;
    for (const call_group& group : k_call_groups) {
        const bool any = std::any_of(log.begin(), log.end(), [&group](const counted_call& call) {
            return std::any_of(group.faults.begin(), group.faults.end(),
                               [&call](const call_fault& fault) { return call.kind == fault.kind; });
        });
        if (any) called.push_back(group.name);
    }
    return called;
}

TEST(fault_walk_table, EveryRunWalksExactlyTheGroupsItCalls) {
    SKIP_UNLESS_PRELOADS_REACH_THE_UPDATER();
    const flash_pair before = distinct_flash();
    for (const walked_groups& w : k_walked_groups) {
        if (!not_for_this_build(w.run).empty()) continue;
        const undisturbed u = counting_run(run_kind_named(w.run), before);
        EXPECT_EQ(groups_called(u.log), w.groups) << "the " << w.run << " run";
    }
}

INSTANTIATE_TEST_SUITE_P(run_kinds, fault_walk, ::testing::ValuesIn(all_cases()),
                         [](const testing::TestParamInfo<walk_case>& info) { return walk_name(info.param); });

}  // namespace
