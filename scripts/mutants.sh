#!/usr/bin/env bash
# How well the tests catch real faults: small faults in the code that decides what reaches
# flash (the flash map and block order, the directory reader, the expander, the run sequence
# and exit map, the version gate, the self-update, the signature check, the packet check),
# each tried on its own. The tree is copied into a scratch folder; one fault at a time is
# applied there and built, in build folders that all faults share, so that only the changed
# file compiles again, and the suites that matter run with ctest --stop-on-failure: the
# default build's for a fault in the code every build shares, and the board maker's builds'
# (signed, hardware list, check first) for one in code that only they compile. A fault that
# no test notices survives, unless the list marks it equivalent: no input tells it apart from
# the code as it stands. The script prints the survivors, and as stale every fault whose
# original text no longer stands in the tree, exactly once. Not part of CI; the whole list
# takes about an hour with five jobs, the end-to-end suites most of it.
#
# usage: scripts/mutants.sh [--list|--check] [NUMBER|PATTERN...]
#   --list    print the faults and stop
#   --check   tell which faults are stale in the work tree, building nothing
#   NUMBER    try only that fault (M7 or 7); PATTERN: only the faults whose file matches
# QUOR_MUTANT_JOBS: parallel builds and tests (default 6); QUOR_MUTANT_TIMEOUT: seconds a
# test may take before it counts as failed (default 120), so that a fault that makes a run
# loop forever is caught as well.
#
# A fault is up to six lines: "@ file", "- the original text", "+ its replacement" (may be
# empty), "? what the fault does", and two optional ones. "= BUILD..." names the builds whose
# suites must catch it, in the order they run (default when the line is missing): default,
# signed (the signature check, which implies the check first), hardware (a hardware list
# alone), check-first (the check before acting, unsigned). A fault in code that every build
# compiles but that only a maker's build acts on names that build, and default too where the
# default build's unit tests hold the rule. "~ equivalent: WHY" marks a fault that no input
# can tell apart, with the reason; it is listed but neither built nor counted. The original
# must stand exactly once in its file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

jobs=${QUOR_MUTANT_JOBS:-6}
timeout=${QUOR_MUTANT_TIMEOUT:-120}
scratch=build/mutants
tree=$scratch/tree
# The packaging checks exercise the installer, not the updater; the documents' examples hold
# the documents (they build the board's tree from nothing), and the suites hold the code.
not_run='^(target\.package|test_names|tools\.examples)$'
# The board maker's builds: the hardware list of the maker's leg, and the suites of the host
# build that hold such an updater when QUOR_FWUPD names it, as the maker's leg runs them: its
# own, the fault walks and the packet check's predictions of it.
hardware=01:02:03:04,01:02:03:05
# Those suites by their labels; the signed build runs its signature's suites by name, then the
# fault walks and the predictions by their labels.
maker_suites='^(maker|walks|verdicts)$'
signed_suites='^(signed_updater|tampered_packets)[./]'
signed_labels='^(walks|verdicts)$'

read_faults() {
    cat <<'FAULTS'
@ src/flash/flash.h
- {"/dev/mtdblock1", 0xF0100000u, 0xF0400000u},
+ {"/dev/mtdblock1", 0xF0100000u, 0xF0400001u},
? the first area reaches one byte into the second

@ src/flash/flash.cpp
- return flash >= area.first && flash <= area.end && length <= area.end - flash;
+ return flash > area.first && flash <= area.end && length <= area.end - flash;
? a range that starts at an area's first address is refused

@ src/flash/flash.cpp
- return flash >= area.first && flash <= area.end && length <= area.end - flash;
+ return flash >= area.first && flash <= area.end && length < area.end - flash;
? a range that ends at an area's end is refused

@ src/flash/flash.cpp
- return flash >= area.first && flash <= area.end && length <= area.end - flash;
+ return flash >= area.first && flash < area.end && length <= area.end - flash;
? an empty range at the first area's end belongs to the second area

@ src/flash/flash.cpp
- target->offset = int32_t(flash - area.first);
+ target->offset = int32_t(flash - area.first + 1);
? every range lands one byte further on its device

@ src/flash/flash.cpp
-         ssize_t moved = write(fd, data + done, length - done);
-         if (moved <= 0) return false;
-         done += uint32_t(moved);
+         ssize_t moved = write(fd, data + done, length - done);
+         if (moved <= 0) return false;
? after a short flash write the block is written again from its beginning

@ src/flash/flash.cpp
-     if (memcmp(readback.data(), data, length) != 0) {
+     if (memcmp(readback.data(), data, length - 1) != 0) {
? the read-back compare leaves out the block's last byte

@ src/flash/flash.cpp
-     return mtd_block_compare(device, offset, data, length);
+     return ST_OK;
? written blocks are never read back

@ src/flash/flash.cpp
-     if (lseek(fd.get(), off_t(offset), SEEK_SET) < 0) {
-         debug_trace("***E: setting wr-offset 0x%08x", unsigned(offset));
+     if (lseek(fd.get(), off_t(offset), SEEK_SET) < 0 && false) {
? a failed seek before a write goes unnoticed

@ src/flash/components.cpp
-     erased.fill(ERASED_BYTE);
+     erased.fill(0);
? the first block is cleared to zeros instead of 0xFF

@ src/flash/components.cpp
-     int status = clear_first_block(target, first_length);
+     int status = true ? ST_OK : clear_first_block(target, first_length);
? the first block keeps its old data while the rest is written

@ src/flash/components.cpp
-     uint32_t position = FLASH_BLOCK_SIZE;
+     uint32_t position = 0;
? the first block is written with the others, before it was cleared

@ src/flash/components.cpp
-     uint32_t first_length = smaller(length, FLASH_BLOCK_SIZE);
+     uint32_t first_length = FLASH_BLOCK_SIZE;
? an image shorter than a block clears and writes a whole block

@ src/flash/components.cpp
-     debug_trace("\b\b\b\b%3d%%", int((length - remaining) * PERCENT / length));
+     debug_trace("\b\b\b\b%3d%%", int(remaining * PERCENT / length));
? the progress shows what is left instead of what is done

@ src/flash/components.cpp
-     if (!md5_digest_equals(payload, uint32_t(entry->len), entry->md5sum)) {
+     if (false) {
? an image is programmed whatever its digest

@ src/flash/components.cpp
-     if (items != 1) {
+     if (items > 1) {
? an image that cannot be read whole is programmed

@ src/flash/components.cpp
-         offset += int32_t(block);
+ 
? every block of an erase goes to the range's first block

@ src/flash/components.cpp
-     memset(erased.get(), ERASED_BYTE, FLASH_BLOCK_SIZE);
+     memset(erased.get(), ERASED_BYTE, FLASH_BLOCK_SIZE - 1);
? the erase leaves the last byte of each block as the allocator gave it

@ src/flash/selection.h
-     return failure_so_far == ST_OK ? component_status : failure_so_far;
+     return (void)failure_so_far, component_status;
? the last component decides the run's status, a success clearing an earlier failure

@ src/flash/selection.h
- inline int status_after_components(int run_status, int failure) { return failure == ST_OK ? run_status : failure; }
+ inline int status_after_components(int run_status, int failure) { return (void)run_status, failure; }
? a run whose components all succeed drops the status it had before them

@ src/flash/selection.h
-     return options->exec_all != 0 || tag_equals(entry->tag, options->exec_id);
+     return options->exec_all != 0 && tag_equals(entry->tag, options->exec_id);
? -exec= selects nothing and -exec_all only the tag of -exec=

@ src/packet/tags.h
- inline bool is_image_tag(const char* tag) { return tag_equals(tag, TAG_LINX) || tag_equals(tag, TAG_RTFS); }
+ inline bool is_image_tag(const char* tag) { return tag_equals(tag, TAG_LINX); }
? "rtfs" images are never programmed

@ src/flash/components.cpp
-     if (!flash_target(entry->flash, uint32_t(entry->len), &target)) return ST_USAGE;
+     if (!flash_target(entry->flash, uint32_t(entry->len), &target)) return ST_DEVICE;
? an image outside both areas ends with the device's exit value

@ src/flash/components.cpp
-         return line_ended(write_image(target, checked.get(), uint32_t(entry->len)));
+         (void)checked;
= signed check-first
? a check-first build reads the image again from the medium instead of writing the checked buffer

@ src/flash/components.cpp
-     if (check_signed_payload(entry, payload) != ST_OK) return ST_BAD_PACKET;
+ 
= signed
? an image read again after the check is written without being held to its signed hash

@ src/packet/packet.cpp
- bool is_terminator(const uint8_t* raw) { return raw[0] == 0 && raw[1] == 0 && raw[2] == 0 && raw[3] == 0; }
+ bool is_terminator(const uint8_t* raw) { return raw[0] == 0 && raw[1] == 0 && raw[2] == 0; }
? a tag of three zero bytes and one other byte ends the directory

@ src/packet/packet.cpp
-     if (index == MH_MAX_ENTRIES) return directory_step::too_many;
+     if (index > MH_MAX_ENTRIES) return directory_step::too_many;
? a 33rd entry is decoded past the directory's end

@ src/packet/packet.cpp
-     if (index == 0 && !tag_equals(reinterpret_cast<const char*>(raw), TAG_UART)) return directory_step::not_uart_first;
+     if (!tag_equals(reinterpret_cast<const char*>(raw), TAG_UART)) return directory_step::not_uart_first;
? every entry must be "uart"

@ src/packet/packet.cpp
-     entry->flash = read_le32(raw + ENTRY_AT_FLASH);
+     entry->flash = read_le32(raw + ENTRY_AT_LEN);
? the flash address is taken from the length field

@ src/le32.h
-     return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
+     return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 16;
? the integers' highest byte lands on the third

@ src/packet/packet.cpp
- uint32_t payload_position(const mh_entry* entry) { return g_kvt_header.mh_offset + entry->offs; }
+ uint32_t payload_position(const mh_entry* entry) { return entry->offs; }
? payloads are read from offs alone, without the directory's offset

@ src/packet/packet.cpp
-     if (!header_magic_matches(raw)) {
+     if (false) {
? a header of any magic is taken

@ src/packet/packet.cpp
-     for (int i = 0; i < g_mh_count; ++i) {
-         if (tag_equals(g_mh[i].tag, tag)) return &g_mh[i];
+     for (int i = g_mh_count - 1; i >= 0; --i) {
+         if (tag_equals(g_mh[i].tag, tag)) return &g_mh[i];
? the last entry of a tag counts instead of the first

@ src/packet/packet.cpp
-     header->mh_offset = read_le32(raw + HEADER_AT_MH_OFFSET);
+     header->mh_offset = read_le32(raw + HEADER_AT_MH_LEN);
? the directory is looked for at the MH area's length

@ src/packet/tags.h
- inline bool tag_equals(const char* a, const char* b) { return memcmp(a, b, TAG_SIZE) == 0; }
+ inline bool tag_equals(const char* a, const char* b) { return memcmp(a, b, TAG_SIZE - 1) == 0; }
? tags compare over three bytes

@ src/lz/lz77.cpp
-     if (careful || ((position + length) | (output->write_position + length)) > LZ_WINDOW_SIZE) {
+     if (careful || ((position + length) | (output->write_position + length)) > LZ_WINDOW_SIZE + 1) {
? a copy that ends one byte past the window's end reads and writes past it

@ src/lz/lz77.cpp
-     if (careful || ((position + length) | (output->write_position + length)) > LZ_WINDOW_SIZE) {
+     if (((position + length) | (output->write_position + length)) > LZ_WINDOW_SIZE) {
? careful copies skip the output record, which drops and sums their bytes

@ src/lz/lz77.cpp
-         if (position == LZ_END_POSITION) return TOKEN_END;
+ 
? the end marker is taken for a copy

@ src/lz/lz77.cpp
-     expand_copy<careful>(position, length_field + LZ_MIN_COPY, output);
+     expand_copy<careful>(position, length_field + LZ_MIN_COPY - 1, output);
? every copy is one byte short

@ src/lz/lz77.cpp
-     window_output expanded{output, output->file, LZ_FIRST_WRITE_POSITION, LZ_FIRST_WRITE_POSITION};
+     window_output expanded{output, output->file, 0, 0};
? the window is written from position 0, which the end marker names

@ src/lz/lz77.cpp
-     memset(g_lz_window, 0, sizeof g_lz_window);
+ 
? the window keeps the bytes of an earlier expansion

@ src/lz/lz77.cpp
-     reader->run_reads = plain && left >= CATCH_UP_READS + TOKEN_BYTES_MAX ? CATCH_UP_READS : 0;
+     reader->run_reads = plain && left >= CATCH_UP_READS ? CATCH_UP_READS : 0;
? a careless run's last token may read past the input's limit

@ src/lz/lz77.cpp
-     return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
+     return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[2];
? the word sum takes a word's third byte for its fourth

@ src/lz/lz77.cpp
-     record->length += expanded;
+ 
? the output record does not count the bytes of a careless run

@ src/lz/lz77.cpp
-     input->count += reads_allowed - reads_left(&reader);
+     input->count += reads_allowed - reads_left(&reader) + 1;
? the input counts one read more than it made

@ src/lz/lz77.cpp
-         input->mask = input_mask_for(reader.have);
+ 
? the bits after the end marker are not handed back to the input

@ src/lz/bit_file.cpp
-     if (bits->count < OUTPUT_DROPPED_BYTES) {
+     if (bits->count <= OUTPUT_DROPPED_BYTES) {
? thirteen expanded bytes are dropped instead of twelve

@ src/lz/bit_file.cpp
-     if (bits->count < bits->length) {
+     if (bits->count <= bits->length) {
? the input reads one byte past its limit

@ src/lz/extract.cpp
-     if (output.sum != 0) return ST_BAD_PACKET;
+     if (output.sum == 1) return ST_BAD_PACKET;
? an image whose words do not sum to 0 is taken

@ src/lz/extract.cpp
-     if (!image_written) {
+     if (!image_written && false) {
? an image that did not reach its file whole is taken

@ src/lz/extract.cpp
-     write_le32(record + 5, image_length);
+     write_le32(record + 4, image_length);
? the result file's length overwrites the version's last byte

@ src/lz/extract.cpp
-     record[0] = RESULT_RECORD_TAG;
+     record[0] = 0;
? the result file starts with 0 instead of 0x05

@ src/lz/extract.cpp
-     input.length = uint32_t(g_kvt_header.kvt_fs_len) - sizeof KVT_FS_MAGIC;
+     input.length = uint32_t(g_kvt_header.kvt_fs_len);
? the input's limit runs four bytes past the area

@ src/lz/extract.cpp
-     if (memcmp(magic, KVT_FS_MAGIC, sizeof magic) != 0) {
+     if (memcmp(magic, KVT_FS_MAGIC, sizeof magic - 1) != 0) {
? a magic of "LZ7" and any fourth byte is taken

@ src/lz/extract.cpp
- constexpr mode_t RESULT_FILE_MODE = 0666;  // less the file-creation mask
+ constexpr mode_t RESULT_FILE_MODE = 0644;  // less the file-creation mask
? the result file is not writable by group and others whatever the umask

@ src/lz/extract.cpp
-         bool failed = ferror(file_) != 0;
+         bool failed = false;
? a write error of the image stream shows only if the close fails too

@ src/main/run.cpp
-             status = extract_kvt_file();
-             if (status != ST_OK) return status;
+             status = extract_kvt_file();
? a refused image does not end the run: -exec_all programs flash after it

@ src/main/run.cpp
-         status = handle_fwup_record(fwup, argc, argv);
-         if (status == ST_OK) return status;
+         status = handle_fwup_record(fwup, argc, argv);
? a staged updater is handed the run after this program did the work too

@ src/main/run.cpp
-     if (fwup != nullptr && !is_staged_copy(argv[0])) {
+     if (fwup != nullptr) {
? the staged copy stages itself again and hands over once more

@ src/main/run.cpp
-         status = apply_version_gate(vers, g_min_version);
-         if (status != ST_OK) return status;
+         status = apply_version_gate(vers, g_min_version);
? a refused version gate lets the components run

@ src/main/run.cpp
-         status = read_mh_directory();
-         if (status != ST_OK) return status;
+         status = read_mh_directory();
? a directory that cannot be read lets the run go on

@ src/options.cpp
-         if (strnlen(id, TAG_SIZE) < TAG_SIZE) return false;
+ 
? a -exec= value shorter than four bytes is taken, reaching past its end

@ src/main/run.cpp
-         } else if (g_fin != nullptr) {
+         } else if (false) {
? a second packet name replaces the first

@ src/main/run.cpp
-     if (argc < 1) {
+     if (argc < 0) {
? a start with an empty argument vector closes with "(null)"

@ src/main/run.cpp
-         exit_value = execv(g_exec_argv[0], g_exec_argv);
+         exit_value = 0 * execv(g_exec_argv[0], g_exec_argv);
? a staged updater that cannot be executed is reported as a success

@ src/main/run.cpp
-         fflush(stdout);
-         close_core_device();
+         fflush(stdout);
? the staged updater inherits the core device

@ src/main/run.cpp
-     if (g_fin != nullptr) close_packet_file();
+     if (false) close_packet_file();
? the packet file stays open into the staged updater and to the end

@ src/main/run.cpp
-         if (g_kvt_header.kvt_fs_offset == 0) {
+         if (g_kvt_header.kvt_fs_offset == 1) {
? a packet without an image is extracted from offset 0

@ src/check/first_check.cpp
-         case check_step::signature: return verify_packet_signature(program_name);
+         case check_step::signature: verify_packet_signature(program_name); return ST_OK;
= signed
? a packet whose signature is refused is acted on all the same

@ src/status.h
-         case ST_NOT_NEWER: *exit_value = 4; return true;
+         case ST_NOT_NEWER: *exit_value = 3; return true;
? a refused version gate exits as a packet that cannot be opened

@ src/status.h
-         case ST_DEVICE: *exit_value = 2; return true;
+         case ST_DEVICE: *exit_value = 1; return true;
? a flash failure exits as a bad packet

@ src/status.h
-         default: *exit_value = status + EXIT_UNEXPECTED_OFFSET; return false;
+         default: *exit_value = status; return false;
? the statuses of the last row leave without the 256

@ src/main/version_gate.h
-     return strncmp(record, min_version, strlen(min_version)) > 0;
+     return strncmp(record, min_version, strlen(min_version)) >= 0;
? a record equal to -version= passes the gate

@ src/main/version_gate.h
-     return uint32_t(len) < VERSION_RECORD_MAX ? uint32_t(len) : VERSION_RECORD_MAX;
+     return uint32_t(len) < VERSION_RECORD_MAX ? uint32_t(len) : VERSION_RECORD_MAX - 1;
? a long record is read to 30 bytes instead of 31

@ src/main/version_gate.cpp
-         if (got == 0) {
+         if (got < version_read_length(entry->len)) {
? a record that the packet file cuts short is refused as unreadable

@ src/main/version_gate.cpp
-     debug_trace("[fwu] package version not newer than firmware: execution aborted\n");
-     return status;
+     return status;
? the gate refuses without its closing line

@ src/main/version_gate.cpp
-         } else if (check_signed_record_start(entry, reinterpret_cast<const uint8_t*>(record), uint32_t(got)) != ST_OK) {
+         } else if (false) {
= signed
? the signed build takes a version record that the medium answers otherwise the second time

@ src/main/self_update.cpp
- constexpr mode_t STAGED_MODE = 0111;  // execute only, for owner, group and others
+ constexpr mode_t STAGED_MODE = 0755;  // execute only, for owner, group and others
? the staged updater is readable and writable

@ src/main/self_update.cpp
-     int passed = argc - 1 < EXEC_MAX_PASSED_ARGS ? argc - 1 : EXEC_MAX_PASSED_ARGS;
+     int passed = argc - 1 < EXEC_MAX_PASSED_ARGS ? argc - 1 : EXEC_MAX_PASSED_ARGS - 1;
? only 29 of more than 30 arguments are passed on

@ src/main/self_update.cpp
-     for (int i = 1; i <= passed; ++i) g_exec_argv[i] = argv[i];
+     for (int i = 1; i < passed; ++i) g_exec_argv[i] = argv[i];
? the last argument is not passed on

@ src/main/self_update.cpp
-     if (!md5_digest_equals(payload.get(), uint32_t(entry->len), entry->md5sum)) {
+     if (false) {
? an updater is staged whatever its digest

@ src/main/self_update.cpp
-     if (!staged.close()) {
+     if (!staged.close() && false) {
? a staged file whose data fails at the close is executed

@ src/main/self_update.cpp
-     g_recursive = 1;
+     g_recursive = 0;
? a staged updater is never executed

@ src/main/self_update.cpp
-     if (fread(payload.get(), size_t(uint32_t(entry->len)), 1, g_fin) != 1) {
+     if (fread(payload.get(), size_t(uint32_t(entry->len)), 1, g_fin) > 1) {
? an updater that cannot be read whole is staged

@ src/main/self_update.cpp
-     if (check_signed_payload(entry, payload.get()) != ST_OK) {
-         stop_programming_after_reread();
-         return ST_BAD_PACKET;
-     }
+ 
= signed
? an updater read again after the check is staged without being held to its signed hash

@ src/replacing_file.cpp
-         data += n;
+ 
? after a short write to /tmp the same bytes are written again

@ src/replacing_file.cpp
-         if (n < 0 && errno == EINTR) continue;
+ 
? an interrupted write to /tmp fails the file

@ src/replacing_file.cpp
-     return mode & ~mask;
+     return mode;
? the result file's mode ignores the umask

@ src/replacing_file.cpp
-     if (rename(temp_path_, final_path_) != 0) return false;
+     rename(temp_path_, final_path_);
? a file that cannot take its final name is reported as written

@ src/sign/packet_signature.cpp
-         if (start != nullptr && remaining == length) memcpy(start, block.get(), piece < KEPT_START ? piece : KEPT_START);
+         if (start != nullptr) memcpy(start, block.get(), piece < KEPT_START ? piece : KEPT_START);
= signed
? the start of a record over 64 KiB is kept from its last block

@ src/sign/packet_signature.cpp
-         if (crypto_sign_ed25519_verify_detached(payload + message_size, payload, message_size, key.data()) == 0) return true;
+         if (crypto_sign_ed25519_verify_detached(payload + message_size, payload, message_size - 1, key.data()) == 0) return true;
= signed
? the signature is checked over all but the last signed byte

@ src/sign/packet_signature.cpp
-            md5_digest_equals(payload, size, sign->md5sum) && memcmp(payload, SIGN_MAGIC, sizeof SIGN_MAGIC) == 0 &&
+            memcmp(payload, SIGN_MAGIC, sizeof SIGN_MAGIC) == 0 &&
= signed
? the signature record is taken whatever its digest

@ src/sign/packet_signature.cpp
-            read_le32(payload + SIGN_AT_ENTRY_COUNT) == uint32_t(g_mh_count);
+            true;
= signed
? the signature record's entry count is not checked

@ src/sign/packet_signature.cpp
-     return memcmp(raw, signed_header, KVT_HEADER_SIZE) == 0 &&
+     return memcmp(raw + 1, signed_header + 1, KVT_HEADER_SIZE - 1) == 0 &&
= signed
? the header's first byte is not held to the signed one

@ src/sign/packet_signature.cpp
-            read_le32(raw + HEADER_AT_MH_OFFSET) == h.mh_offset && read_le32(raw + HEADER_AT_MH_LEN) == uint32_t(h.mh_len);
+            read_le32(raw + HEADER_AT_MH_LEN) == uint32_t(h.mh_len);
= signed
? a directory offset that the first read gave otherwise is taken

@ src/sign/packet_signature.cpp
-         if (memcmp(record, signed_record(i), RECORD_AT_HASH) != 0) return false;
+         if (memcmp(record, signed_record(i), ENTRY_AT_MD5SUM) != 0) return false;
= signed
? the entries' digests are not held to the signed ones

@ src/sign/packet_signature.cpp
-         if (memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
+         if (false) {
= signed
? a changed KVT_FS area passes the check

@ src/sign/packet_signature.cpp
-         if (memcmp(hash, signed_record(i) + RECORD_AT_HASH, SIGN_HASH_SIZE) != 0) {
+         if (memcmp(hash, signed_record(i) + RECORD_AT_HASH, SIGN_HASH_SIZE - 1) != 0) {
= signed
? a payload's hash is compared without its last byte

@ src/check/rules.h
-     if (is_image_tag(entry->tag)) return is_selected(entry, options);
+     if (is_image_tag(entry->tag)) return options->exec_all != 0;
= signed check-first
? an image selected by -exec= is not kept from the check to its writing

@ src/check/first_check.cpp
-     if (index >= 0) g_checked_payloads[index] = std::move(payload);
+     if (index >= 0 && false) g_checked_payloads[index] = std::move(payload);
= signed check-first
? no payload is kept: every one is read again from the medium

@ src/sign/packet_signature.cpp
-     if (memcmp(hash, signed_record(index) + RECORD_AT_HASH, SIGN_HASH_SIZE) != 0) return changed_since_checked();
+ 
= signed
? a payload read again is taken whatever it holds

@ src/sign/packet_signature.cpp
-     if (!record_has_payload_hash(e.tag)) continue;
+     if (!record_has_payload_hash(e.tag) || tag_equals(e.tag, "uart")) continue;
= signed
? the "uart" payload is not held to its signed hash

@ src/sign/kvt_area_stream.cpp
-     if (ferror(area_) || g_cookie.position != g_cookie.end || memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
+     if (g_cookie.position != g_cookie.end || memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
= signed
? a read error of the KVT_FS area goes unnoticed when the rest hashes right

@ src/sign/kvt_area_stream.cpp
-     if (ferror(area_) || g_cookie.position != g_cookie.end || memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
+     if (ferror(area_) || memcmp(hash, signed_kvt_fs_hash(), SIGN_HASH_SIZE) != 0) {
= signed
? a KVT_FS area that ends early is taken when what was read hashes right
~ equivalent: the check has held the whole area to its signed hash before the expansion, so the hash of the magic and a strict prefix of the area can equal the signed one only through a collision of the 256-bit hash; a read that fails part way is refused by the error test

@ src/sign/kvt_area_stream.cpp
-     size_t asked = size < left ? size : size_t(left);
+     size_t asked = size < left || true ? size : size_t(left);
= signed
? the hashing stream hands out the bytes after the area

@ src/sign/kvt_area_stream.cpp
-     crypto_generichash_blake2b_update(&g_cookie.hash, reinterpret_cast<const uint8_t*>(magic), magic_size);
+     (void)magic;
= signed
? the area's magic is not hashed

@ tools/mkpacket/run_check.cpp
-     if (version_is_newer(record.c_str(), wanted.c_str())) {
+     if (version_is_newer(record.c_str(), wanted.c_str()) || record == wanted) {
? the check lets a record equal to -version= pass

@ tools/mkpacket/packet_check.cpp
-         switch (classify_directory_entry(raw, index)) {
+         switch (classify_directory_entry(raw, index == MH_MAX_ENTRIES ? index - 1 : index)) {
? the check takes a 33rd entry

@ src/packet/packet.cpp
-     if (index == 0 && !tag_equals(reinterpret_cast<const char*>(raw), TAG_UART)) return directory_step::not_uart_first;
+     if (index == 1 && !tag_equals(reinterpret_cast<const char*>(raw), TAG_UART)) return directory_step::not_uart_first;
? the reader and the check want "uart" second instead of first

@ tools/mkpacket/packet_check.cpp
-         case payload_state::empty: return "its payload is empty (len 0), which the updater cannot read whole";
+         case payload_state::empty: return "";
? the check takes an empty image

@ tools/mkpacket/run_check.cpp
-         failure = first_failure(failure, status);
+         failure = status;
? the check lets the last component decide

@ tools/mkpacket/run_check.cpp
-     if (path.empty()) return image_file::unnamed;
+ 
? the check takes -kvt= with an empty name

@ tools/mkpacket/run_check.cpp
-         status = staging;
+ 
? the check forgets the status a failed staging leaves

@ tools/mkpacket/run_check.cpp
-     if (!range_fault(c.entry).empty()) return ST_USAGE;
+     if (!range_fault(c.entry).empty()) return ST_BAD_PACKET;
? the check predicts exit 1 for an image outside both areas

@ tools/mkpacket/packet_check.cpp
-     uint32_t wanted = version_read_length(c.entry.len);
+     uint32_t wanted = uint32_t(c.entry.len) < VERSION_RECORD_MAX + 1 ? uint32_t(c.entry.len) : VERSION_RECORD_MAX + 1;
? the check reads a version record to 32 bytes

@ src/options.cpp
-         if (strnlen(id, TAG_SIZE) < TAG_SIZE) return false;
+         if (strnlen(id, TAG_SIZE + 1) <= TAG_SIZE) return false;
? the updater and the check refuse -exec= with a four-byte value

@ tools/mkpacket/packet_check.cpp
-     return shell_exit_value(check) == 0 ? 0 : 1;
+     return 0;
? the check's verdict passes a packet that the board refuses
~ equivalent: every way the followed run ends with a status other than ST_OK adds an error finding first (a refused argument, no packet that opens, a header, directory, signature, staging, image, gate or component fault), and the verdict is 1 before this line; the line stands in case a later rule forgets its finding

@ src/check/rules.h
-     for (size_t i = 0; i < count; ++i) {
+     for (size_t i = 0; i + 1 < count; ++i) {
= default hardware
? a hardware list takes none of its last identity's packets

@ src/check/rules.h
-         if (memcmp(hardware, accepted[i].bytes, HARDWARE_ID_SIZE) == 0) return true;
+         if (memcmp(hardware, accepted[i].bytes, HARDWARE_ID_SIZE - 1) == 0) return true;
= default hardware
? a hardware list takes a packet whose last hardware byte differs

@ src/check/rules.h
-     return entry == staged_updater;
+     return (void)staged_updater, false;
= default check-first signed
? the updater to be staged is not read and checked before acting

@ src/check/rules.h
-     return (is_image_tag(entry->tag) || is_erase_tag(entry->tag)) && is_selected(entry, options);
+     return is_image_tag(entry->tag) && is_selected(entry, options);
= default check-first
? an erase range outside both areas is not refused before acting

@ src/check/rules.h
-     return find_flash_target(entry->flash, uint32_t(entry->len), &target);
+     return find_flash_target(entry->flash, uint32_t(entry->len), &target) || true;
= default check-first
? a range outside both areas is not refused before acting

@ src/check/rules.h
-     return options->min_version != nullptr && vers == nullptr;
+     return (void)options, (void)vers, false;
= default check-first
? with -version= a packet without a version record passes the check before acting

@ src/check/rules.h
-     return header.kvt_fs_offset == 0 || uint32_t(header.kvt_fs_len) >= sizeof KVT_FS_MAGIC;
+     return header.kvt_fs_offset == 0 || uint32_t(header.kvt_fs_len) > sizeof KVT_FS_MAGIC;
= default signed
? the signed build refuses to expand an area of its magic alone

@ src/check/board_hardware.cpp
-     if (hardware_accepted(hardware, BOARD_HARDWARE, std::size(BOARD_HARDWARE))) return ST_OK;
+     if (hardware_accepted(hardware, BOARD_HARDWARE, std::size(BOARD_HARDWARE) - 1)) return ST_OK;
= hardware
? the hardware build refuses the packets of its list's last identity

@ src/check/board_hardware.cpp
-     return ST_BAD_PACKET;
+     return ST_OK;
= hardware
? the hardware build takes another board's packet

@ src/check/board_hardware.cpp
-     const uint8_t* hardware = g_kvt_header.hardware;
+     const uint8_t* hardware = reinterpret_cast<const uint8_t*>(g_kvt_header.version);
= hardware
? the hardware build holds the header's version bytes to its list

@ src/main/run.cpp
-     if (check_status != ST_OK) return check_status;
+     if (check_status != ST_OK && false) return check_status;
= hardware check-first
? a packet that the check before acting refuses is acted on all the same

@ src/check/first_check.cpp
-         case check_step::header: return run_status;  // the reader has said why
+         case check_step::header: (void)run_status; return ST_OK;
= check-first
? a header that the reader refused is checked as if it were one

@ src/check/first_check.cpp
-         case check_step::flash_ranges: return check_flash_ranges();
+         case check_step::flash_ranges: check_flash_ranges(); return ST_OK;
= check-first
? the check before acting lets a range outside both areas through

@ src/check/first_check.cpp
-         case check_step::version: return check_version_first();
+         case check_step::version: check_version_first(); return ST_OK;
= check-first
? the check before acting skips the version gate: an older packet's updater is staged

@ src/check/first_check.cpp
-         case check_step::empty_payloads: return check_payloads_not_empty(program_name);
+         case check_step::empty_payloads: check_payloads_not_empty(program_name); return ST_OK;
= check-first
? the check before acting takes an empty payload

@ src/check/first_check.cpp
-         case check_step::written_payloads: return check_written_payloads(program_name);
+         case check_step::written_payloads: check_written_payloads(program_name); return ST_OK;
= check-first
? the check before acting reads no payload: each is read once, when it is written

@ src/check/first_check.cpp
-     if (!flash_written_by_run(&e, &g_options) || flash_range_fits(&e)) continue;
+     if (flash_range_fits(&e)) continue;
= check-first
? an entry that the run does not write refuses the packet when its range fits no area

@ src/check/first_check.cpp
-     return check_version_record(vers, g_min_version);
+     return ST_OK;
= check-first
? the check-first build lets a packet that is not newer through the gate

@ src/check/first_check.cpp
- void stop_programming_after_reread() { g_programming_stopped = true; }
+ void stop_programming_after_reread() {}
= check-first
? after a failed second read the later components are programmed all the same

@ src/check/digest_check.cpp
-     if (memcmp(digest.digest, e->md5sum, MD5_DIGEST_SIZE) != 0) return digest_differs(e);
+ 
= check-first
? a payload checked in blocks passes whatever its digest

@ src/check/digest_check.cpp
-     if (!md5_digest_equals(payload.get(), uint32_t(e->len), e->md5sum)) return digest_differs(e);
+ 
= check-first
? a payload read whole passes the check whatever its digest, and is written as read

@ src/check/digest_check.cpp
-     keep_checked_payload(e, std::move(payload));
+ 
= check-first
? the checked payloads are not kept: each is read again when it is written

@ src/check/digest_check.cpp
-     if (seek_packet(payload_position(e)) < 0) return payload_unreadable(e);
+     if (seek_packet(e->offs) < 0) return payload_unreadable(e);
= check-first
? a payload checked in blocks is read from offs alone, without the directory's offset

@ src/check/digest_check.cpp
-         if (status != ST_OK) return status;
+         if (status != ST_OK && false) return status;
= check-first
? a payload that fails the check lets the run act all the same when a later one passes

@ src/options.cpp
-         options->kvt_out = option + 4;
+         options->kvt_out = option + 3;
? the -kvt= file name keeps the '='

@ src/options.cpp
-     } else if (strcmp(option, "exec_all") == 0) {
+     } else if (starts_with(option, "exec_all")) {
? -exec_all followed by anything is taken for -exec_all

@ src/options.cpp
-         options->min_version = option + 8;
+         options->min_version = option + 7;
? the -version= value keeps the '='

@ src/options.cpp
-     if (strcmp(option, "list") == 0) {
+     if (starts_with(option, "list")) {
? -list followed by anything is taken for -list

@ src/options.cpp
-         memcpy(options->exec_id, id, TAG_SIZE);
+         memcpy(options->exec_id, id, TAG_SIZE - 1);
? -exec= keeps only three bytes of its value

@ tools/mkpacket/run_check.cpp
-     size_t passed = std::min<size_t>(args.size(), EXEC_MAX_PASSED_ARGS);
+     size_t passed = std::min<size_t>(args.size(), EXEC_MAX_PASSED_ARGS - 1);
? the check hands the staged updater only 29 arguments

@ tools/mkpacket/run_check.cpp
-     if (program.kind == carried_kind::not_executable) return {ST_OK, EXEC_FAILED, true};
+     if (program.kind == carried_kind::not_executable) return {ST_OK, 0, true};
? the check predicts success for a hand-over that cannot be executed

@ tools/mkpacket/run_check.cpp
-     if (p->o.min_version && !gate_at_its_step(p, &status)) return status;
+     if (p->o.min_version) gate_at_its_step(p, &status);
? the check follows a refused version gate into the components

@ tools/mkpacket/run_check.cpp
-         case check_step::signature: return check_signature(p);
+         case check_step::signature: check_signature(p); return ST_OK;
? the check predicts that a signed updater acts on a packet that its key did not sign

@ tools/mkpacket/run_check.cpp
-         case named_file::packet: *status = p->r->header_ok ? ST_OK : ST_BAD_PACKET; break;
+         case named_file::packet: *status = ST_OK; break;
? the check predicts exit 0 for a packet whose header the updater refuses

@ tools/mkpacket/run_check.cpp
-     *status = r->kvt.sum_status;
+ 
? the check takes an image whose words do not sum to 0

@ tools/mkpacket/run_check.cpp
-     return stages_updater(fwup != nullptr, p->staged) ? &fwup->entry : nullptr;
+     return stages_updater(fwup != nullptr, false) ? &fwup->entry : nullptr;
? the check has the staged updater stage itself again

@ tools/mkpacket/run_check.cpp
-     if (run_status == ST_OK) return ST_OK;
+     if (run_status == ST_OK || true) return ST_OK;
= default check-first
? the check's prediction of a maker's build checks a header that the reader refused as if it were one

@ tools/mkpacket/run_check.cpp
-     if (list.empty() || hardware_accepted(hardware, list.data(), list.size())) return ST_OK;
+     if (list.empty() || hardware_accepted(hardware, list.data(), list.size() - 1)) return ST_OK;
= default hardware
? the check predicts that a hardware list refuses its last identity's packets

@ tools/mkpacket/run_check.cpp
-         case check_step::flash_ranges: return check_flash_ranges(p, options);
+         case check_step::flash_ranges: check_flash_ranges(p, options); return ST_OK;
= default check-first
? the check predicts that a check-first build lets a range outside both areas through

@ tools/mkpacket/run_check.cpp
-         case check_step::version: return check_version_first(p, options);
+         case check_step::version: check_version_first(p, options); return ST_OK;
= default check-first
? the check predicts that a check-first build stages an older packet's updater

@ tools/mkpacket/run_check.cpp
-         case check_step::written_payloads: return check_written_payloads(p, options);
+         case check_step::written_payloads: check_written_payloads(p, options); return ST_OK;
= default check-first
? the check predicts that a check-first build acts on a packet whose written payload is damaged

@ tools/mkpacket/run_check.cpp
-         case check_step::empty_payloads: return check_payloads_not_empty(p, options);
+         case check_step::empty_payloads: check_payloads_not_empty(p, options); return ST_OK;
= signed
? the check predicts that a signed build acts on a packet whose written payload is empty

@ tools/mkpacket/run_check.cpp
-     size_t steps = board_checks_first(board) ? CHECK_STEP_COUNT : HARDWARE_LIST_STEP_COUNT;
+     size_t steps = board_checks_first(board) ? HARDWARE_LIST_STEP_COUNT : CHECK_STEP_COUNT;
= default hardware check-first
? the check predicts the check before acting for a build with a hardware list alone, and not for a check-first one

@ src/check/rules.h
-     return entry->len == 0 && payload_written_by_run(entry, staged_updater, options);
+     return entry->len == 0 && payload_written_by_run(entry, staged_updater != entry ? staged_updater : nullptr, options);
= default check-first
? an empty updater to be staged is not refused before acting

@ src/check/rules.h
-         if (status != ST_OK) return status;
+         if (status != ST_OK && at == 0) return status;
= default check-first
? the check before acting goes on past a refusal after the header's, and the last step decides

@ src/check/rules.h
- inline bool stages_updater(bool has_fwup, bool is_staged_copy) { return has_fwup && !is_staged_copy; }
+ inline bool stages_updater(bool has_fwup, bool is_staged_copy) { return has_fwup || is_staged_copy; }
? the staged copy stages the packet's updater again

@ src/check/rules.h
-     return expands_area && !kvt_area_holds_magic(header);
+     return (expands_area || true) && !kvt_area_holds_magic(header);
= default signed
? the signed build refuses an area too short for its magic even where the run does not expand it

@ tools/mkpacket/lz77_compress.cpp
-             if (c <= best) {
+             if (c < best) {
? among parses of equal cost the builder takes the literal or shorter copy instead of the longest copy
~ equivalent: both parses cost the same bits and expand to the same image; the builder's output is the same for the same inputs within one builder version, but not pinned across versions, since a packet is defined by its expanded image and its digests
FAULTS
}

# The faults as parallel arrays; the original and the replacement may span lines.
files=() froms=() tos=() whys=() builds=() equivalents=()
parse_faults() {
    local line rest file="" from="" to="" why="" build=default equivalent="" in=""
    flush() {
        if [ -n "$file" ]; then
            files+=("$file") froms+=("$from") tos+=("$to") whys+=("$why") builds+=("$build")
            equivalents+=("$equivalent")
        fi
        file="" from="" to="" why="" build=default equivalent="" in=""
    }
    while IFS= read -r line; do
        case "$line" in
            "@ "*) flush; file=${line#@ } ;;
            "-"*) rest=${line#-}; from=${from:+$from$'\n'}${rest# }; in=from ;;
            "+"*) rest=${line#+}; to=${to:+$to$'\n'}${rest# }; in=to ;;
            "? "*) why=${line#? } ;;
            "= "*) build=${line#= } ;;
            "~ equivalent: "*) equivalent=${line#~ equivalent: } ;;
            "") ;;
            *) echo "mutants.sh: a line of the list has no mark: $line" >&2; exit 2 ;;
        esac
    done < <(read_faults)
    flush
}
parse_faults

list_only=0 check_only=0 wanted=()
for arg in "$@"; do
    case "$arg" in
        --list) list_only=1 ;;
        --check) check_only=1 ;;
        *) wanted+=("$arg") ;;
    esac
done

selected() {
    local i=$1 w
    [ ${#wanted[@]} -eq 0 ] && return 0
    for w in "${wanted[@]}"; do
        if [[ ${w#M} =~ ^[0-9]+$ ]]; then
            [ "${w#M}" -eq $((i + 1)) ] && return 0
        elif [[ ${files[i]} == *"$w"* ]]; then
            return 0
        fi
    done
    return 1
}

# Replaces the one occurrence of FROM in FILE by TO; exit 3 when FROM stands there not
# exactly once (stale). With a fourth argument, it only checks.
replace_once() {
    python3 - "$@" <<'EOF'
import sys
path, old, new = sys.argv[1:4]
text = open(path).read()
if text.count(old) != 1:
    sys.exit(3)
if len(sys.argv) == 4:
    open(path, "w").write(text.replace(old, new))
EOF
}

if [ "$check_only" = 1 ]; then
    count=0
    for i in "${!files[@]}"; do
        selected "$i" || continue
        if ! replace_once "${files[i]}" "${froms[i]}" "${tos[i]}" check; then
            printf 'M%-3d stale  %s: %s\n' "$((i + 1))" "${files[i]}" "${whys[i]}"
            count=$((count + 1))
        fi
    done
    echo "stale: $count"
    [ "$count" = 0 ]
    exit
fi

if [ "$list_only" = 1 ]; then
    for i in "${!files[@]}"; do
        selected "$i" || continue
        printf 'M%-3d %-26s %-36s %s\n' "$((i + 1))" "${builds[i]}" "${files[i]}" "${whys[i]}"
        [ -n "${equivalents[i]}" ] && printf '     equivalent: %s\n' "${equivalents[i]}"
    done
    exit 0
fi

need_packages cmake g++ libgtest-dev util-linux mount man-db groff-base libsodium-dev python3 ||
    { echo "the packages for the builds cannot be installed" >&2; exit 1; }

# The scratch tree: the files of the work tree as they stand, committed or not, with their
# times, so that a build folder of an earlier run recompiles only what changed. The files
# that faults change compile anew in any case: a run that was stopped may have left a
# fault's object behind.
echo "--- scratch tree $tree"
rm -rf "$tree"
mkdir -p "$tree"
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$tree"
for file in $(printf '%s\n' "${files[@]}" | sort -u); do [ -f "$tree/$file" ] && touch "$tree/$file"; done

# The builds that the selected faults name; the default build is always there, as the
# harness whose suites hold a maker's updater through QUOR_FWUPD.
declare -A needed=([default]=1)
for i in "${!files[@]}"; do
    selected "$i" && [ -z "${equivalents[i]}" ] || continue
    for b in ${builds[i]}; do needed[$b]=1; done
done

keys=$scratch/test-keys
declare -A dirs=([default]=$scratch/default [signed]=$scratch/signed [hardware]=$scratch/hardware
    [check-first]=$scratch/check-first)
declare -A options=([default]="" [hardware]="-DQUOR_BOARD_HARDWARE=$hardware" [check-first]="-DQUOR_CHECK_FIRST=ON")
for b in "${!needed[@]}"; do
    [ -n "${dirs[$b]:-}" ] || { echo "mutants.sh: a fault names an unknown build: $b" >&2; exit 2; }
done
default=${dirs[default]}
build_tree() { cmake --build "$1" -j "$jobs" >"$1/build.log" 2>&1; }
configure() {
    local name=$1
    if [ "$name" = signed ]; then
        if [ ! -f "$keys/trusted.pub" ]; then
            rm -rf "$keys"
            mkdir -p "$keys"
            for key in first second other; do "$default/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key" >/dev/null; done
            cat "$keys/first.pub" "$keys/second.pub" >"$keys/trusted.pub"
        fi
        set -- -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_TEST_KEYS_DIR="$PWD/$keys"
    else
        # shellcheck disable=SC2086 # the options are separate words
        set -- ${options[$name]}
    fi
    cmake -S "$tree" -B "${dirs[$name]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "$@" \
        >/dev/null
}

# The suites that a fault's build runs; fails at the first failing test.
run_default() {
    ctest --test-dir "$default" -j "$jobs" --stop-on-failure --timeout "$timeout" -E "$not_run" >"$default/ctest.log" 2>&1
}
run_signed() {
    local dir=${dirs[signed]}
    ctest --test-dir "$dir" -j "$jobs" --stop-on-failure --timeout "$timeout" -LE e2e -E "$not_run" \
        >"$dir/ctest.log" 2>&1 &&
        ctest --test-dir "$dir" -j "$jobs" --stop-on-failure --timeout "$timeout" \
            -R "$signed_suites" >>"$dir/ctest.log" 2>&1 &&
        ctest --test-dir "$dir" -j "$jobs" --stop-on-failure --timeout "$timeout" \
            -L "$signed_labels" >>"$dir/ctest.log" 2>&1
}
# A maker's build without a signature, as the maker's leg runs it: its own suites but the
# end-to-end ones, which hold the default build's behaviour; then the host build's suites of
# the maker's builds, its fault walks and the packet check's predictions over its updater. The
# host build is brought to the tree as it stands first, the fault included: a fault in the
# packet check shows in its predictions of the maker's build, and no earlier fault's objects
# stay in the harness.
run_maker() {
    local dir=${dirs[$1]}
    ctest --test-dir "$dir" -j "$jobs" --stop-on-failure --timeout "$timeout" -LE 'e2e|docs' -E "$not_run" \
        >"$dir/ctest.log" 2>&1 || return 1
    build_tree "$default" || { echo "the host build fails: $default/build.log" >>"$dir/ctest.log"; return 1; }
    QUOR_FWUPD=$(realpath "$dir/src/quor_fwupd") ctest --test-dir "$default" -j "$jobs" --stop-on-failure \
        --timeout "$timeout" -L "$maker_suites" >>"$dir/ctest.log" 2>&1
}
run_build() {
    case "$1" in
        default) run_default ;;
        signed) run_signed ;;
        *) run_maker "$1" ;;
    esac
}

# A fault that keeps a write going (a short write taken for none, a seek that is not made)
# grows a file until the test's timeout, in every test at once. No file may grow much past
# the 4 GiB of the sparse packets that the large-offset cases write, and the suites' scratch
# folders go after each fault.
ulimit -f $((4200 * 1024))
clear_scratch() { for b in "${!needed[@]}"; do rm -rf "${dirs[$b]}/e2e-scratch"; done; }

echo "--- the tree as it stands must pass first"
configure default
for b in default signed hardware check-first; do
    [ -n "${needed[$b]:-}" ] || continue
    [ "$b" = default ] || configure "$b"
    build_tree "${dirs[$b]}" || { tail -30 "${dirs[$b]}/build.log"; exit 1; }
    run_build "$b" || { echo "the $b build fails without any fault:"; grep -E 'Failed|\*\*\*' "${dirs[$b]}/ctest.log" | head; exit 1; }
done
clear_scratch

killed=0 survivors=() stale=() unbuilt=() equivalent=()
for i in "${!files[@]}"; do
    selected "$i" || continue
    name="M$((i + 1))"
    file=$tree/${files[i]}
    if [ -n "${equivalents[i]}" ]; then
        equivalent+=("$name ${files[i]}: ${whys[i]}: ${equivalents[i]}")
        printf '%-5s equivalent %s\n' "$name" "${files[i]}"
        continue
    fi
    set +e
    replace_once "$file" "${froms[i]}" "${tos[i]}"
    applied=$?
    set -e
    if [ "$applied" != 0 ]; then
        stale+=("$name ${files[i]}: ${whys[i]}")
        printf '%-5s stale     %s\n' "$name" "${files[i]}"
        continue
    fi
    start=$SECONDS
    verdict=survived
    for b in ${builds[i]}; do
        t=${dirs[$b]}
        if ! build_tree "$t"; then verdict=unbuilt; break; fi
        run_build "$b" || verdict=killed
        if [ "$verdict" = killed ]; then
            by=$(grep -m1 -E '\*\*\*(Failed|Timeout|Exception)' "$t/ctest.log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: //; s/ \.+.*//')
            by="$by ($b)"
            break
        fi
    done
    cp "${files[i]}" "$file"  # the original, with a new time: it compiles again
    clear_scratch
    case "$verdict" in
        killed) killed=$((killed + 1)); printf '%-5s killed    %-36s %4ds  by %s\n' "$name" "${files[i]}" $((SECONDS - start)) "$by" ;;
        unbuilt) unbuilt+=("$name ${files[i]}: ${whys[i]}"); printf '%-5s unbuilt   %s\n' "$name" "${files[i]}" ;;
        *) survivors+=("$name ${files[i]}: ${whys[i]}"); printf '%-5s SURVIVED  %-36s %s\n' "$name" "${files[i]}" "${whys[i]}" ;;
    esac
done

# The objects of the last fault go: the next run finds the build folders as the tree is.
for b in "${!needed[@]}"; do build_tree "${dirs[$b]}" || true; done

echo
echo "killed: $killed   survived: ${#survivors[@]}   equivalent: ${#equivalent[@]}   stale: ${#stale[@]}   not built: ${#unbuilt[@]}"
for s in "${survivors[@]}"; do echo "SURVIVED  $s"; done
for s in "${equivalent[@]}"; do echo "EQUIVALENT $s"; done
for s in "${stale[@]}"; do echo "STALE     $s"; done
for s in "${unbuilt[@]}"; do echo "UNBUILT   $s"; done
[ ${#survivors[@]} -eq 0 ] && [ ${#stale[@]} -eq 0 ] && [ ${#unbuilt[@]} -eq 0 ]
