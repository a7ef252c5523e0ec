#!/usr/bin/env bash
# How well the tests catch real faults: small faults in the code that decides what reaches
# flash (the flash map and block order, the directory reader, the expander, the run sequence
# and exit map, the version gate, the self-update, the signature check, the packet check),
# each tried on its own. The tree is copied into a scratch folder; one fault at a time is
# applied there and built, in build folders that all faults share, so that only the changed
# file compiles again, and the suites that matter run with ctest --stop-on-failure: the
# default build's for a fault in the code both builds share, the signed build's for one in
# its own code. A fault that no test notices survives. The script prints the survivors, and
# as stale every fault whose original text no longer stands in the tree, exactly once. Not
# part of CI; the whole list takes about an hour.
#
# usage: scripts/mutants.sh [--list|--check] [NUMBER|PATTERN...]
#   --list    print the faults and stop
#   --check   tell which faults are stale in the work tree, building nothing
#   NUMBER    try only that fault (M7 or 7); PATTERN: only the faults whose file matches
# QUOR_MUTANT_JOBS: parallel builds and tests (default 6); QUOR_MUTANT_TIMEOUT: seconds a
# test may take before it counts as failed (default 120), so that a fault that makes a run
# loop forever is caught as well.
#
# A fault is five lines, "@ file", "- the original text", "+ its replacement" (may be
# empty), "? what the fault does" and, for the signed build's own code, "= signed"; the
# original must stand exactly once in its file.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib.sh

jobs=${QUOR_MUTANT_JOBS:-6}
timeout=${QUOR_MUTANT_TIMEOUT:-120}
scratch=build/mutants
tree=$scratch/tree
# The packaging checks exercise the installer, not the updater.
not_run='^(target\.package|test_names)$'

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
+     int status = ST_OK;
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

@ src/flash/components.cpp
-         if (first_failure == ST_OK) first_failure = status;
+         first_failure = status;
? the last component decides the run's status, a success clearing an earlier failure

@ src/flash/components.cpp
-     return first_failure == ST_OK ? run_status : first_failure;
+     return first_failure;
? a run whose components all succeed drops the status it had before them

@ src/flash/components.cpp
- bool is_selected(const mh_entry* entry) { return g_exec_all != 0 || tag_equals(entry->tag, g_exec_id); }
+ bool is_selected(const mh_entry* entry) { return g_exec_all != 0 && tag_equals(entry->tag, g_exec_id); }
? -exec= selects nothing and -exec_all only the tag of -exec=

@ src/flash/components.cpp
-         if (tag_equals(entry->tag, "linx") || tag_equals(entry->tag, "rtfs")) {
+         if (tag_equals(entry->tag, "linx")) {
? "rtfs" images are never programmed

@ src/flash/components.cpp
-     if (!flash_target(entry->flash, uint32_t(entry->len), &target)) return ST_USAGE;
+     if (!flash_target(entry->flash, uint32_t(entry->len), &target)) return ST_DEVICE;
? an image outside both areas ends with the device's exit value

@ src/flash/components.cpp
-         return line_ended(write_image(target, checked.get(), uint32_t(entry->len)));
+         ;
= signed
? the signed build reads the image again from the medium instead of writing the checked buffer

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
-         if (g_mh_count == MH_MAX_ENTRIES) {
+         if (g_mh_count > MH_MAX_ENTRIES) {
? a 33rd entry is decoded past the directory's end

@ src/packet/packet.cpp
-             first_entry = false;
+ 
? every entry must be "uart"

@ src/packet/packet.cpp
-     entry->flash = read_le32(raw + ENTRY_AT_FLASH);
+     entry->flash = read_le32(raw + ENTRY_AT_LEN);
? the flash address is taken from the length field

@ src/packet/packet.cpp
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
? the last entry of a tag counts instead of the first

@ src/packet/packet.cpp
-     header->mh_offset = read_le32(raw + HEADER_AT_MH_OFFSET);
+     header->mh_offset = read_le32(raw + HEADER_AT_MH_LEN);
? the directory is looked for at the MH area's length

@ src/packet/packet.cpp
- bool tag_equals(const char* a, const char* b) { return memcmp(a, b, TAG_SIZE) == 0; }
+ bool tag_equals(const char* a, const char* b) { return memcmp(a, b, TAG_SIZE - 1) == 0; }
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
+     if (false) {
? an image that did not reach its file whole is taken

@ src/lz/extract.cpp
-     put_le32(image_length, record + 5);
+     put_le32(image_length, record + 4);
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
-     if (fwup != nullptr && strcmp(argv[0], FWUPD_STAGING_PATH) != 0) {
+     if (fwup != nullptr) {
? the staged copy stages itself again and hands over once more

@ src/main/run.cpp
-         status = check_version_record(vers, g_min_version);
-         if (status != ST_OK) return status;
+         status = check_version_record(vers, g_min_version);
? a refused version gate lets the components run

@ src/main/run.cpp
-         status = read_mh_directory();
-         if (status != ST_OK) return status;
+         status = read_mh_directory();
? a directory that cannot be read lets the run go on

@ src/main/run.cpp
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
-     if (g_fin != nullptr) {
-         fclose(g_fin);
+     if (false) {
? the packet file stays open into the staged updater and to the end

@ src/main/run.cpp
-         if (g_kvt_header.kvt_fs_offset == 0) {
+         if (g_kvt_header.kvt_fs_offset == 1) {
? a packet without an image is extracted from offset 0

@ src/main/run.cpp
-     status = verify_packet_signature(argv[0]);
-     if (status != ST_OK) return status;
+     status = verify_packet_signature(argv[0]);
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

@ src/main/version_gate.cpp
-             if (strncmp(record, min_version, strlen(min_version)) > 0) return ST_OK;
+             if (strncmp(record, min_version, strlen(min_version)) >= 0) return ST_OK;
? a record equal to -version= passes the gate

@ src/main/version_gate.cpp
-         uint32_t wanted = uint32_t(entry->len) < VERSION_RECORD_MAX ? uint32_t(entry->len) : VERSION_RECORD_MAX;
+         uint32_t wanted = uint32_t(entry->len) < VERSION_RECORD_MAX ? uint32_t(entry->len) : VERSION_RECORD_MAX - 1;
? a long record is read to 30 bytes instead of 31

@ src/main/version_gate.cpp
-         if (got == 0) {
+         if (got < wanted) {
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
-     if (check_signed_payload(entry, payload.get()) != ST_OK) return ST_BAD_PACKET;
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

@ src/sign/packet_signature.cpp
-     if (image) return g_exec_all != 0 || tag_equals(entry->tag, g_exec_id);
+     if (image) return g_exec_all != 0;
= signed
? an image selected by -exec= is not kept from the check to its writing

@ src/sign/packet_signature.cpp
-     g_checked_payloads[index] = std::move(payload);
+ 
= signed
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

@ src/sign/kvt_area_stream.cpp
-     size_t asked = size < left ? size : size_t(left);
+     size_t asked = size;
= signed
? the hashing stream hands out the bytes after the area

@ src/sign/kvt_area_stream.cpp
-     crypto_generichash_blake2b_update(&g_cookie.hash, reinterpret_cast<const uint8_t*>(magic), magic_size);
+ 
= signed
? the area's magic is not hashed

@ tools/mkpacket/packet_check.cpp
-     if (strncmp(record.c_str(), wanted.c_str(), wanted.size()) > 0) return ST_OK;
+     if (strncmp(record.c_str(), wanted.c_str(), wanted.size()) >= 0) return ST_OK;
? the check lets a record equal to -version= pass

@ tools/mkpacket/packet_check.cpp
-         if (index == MH_MAX_ENTRIES) {
+         if (index > MH_MAX_ENTRIES) {
? the check takes a 33rd entry

@ tools/mkpacket/packet_check.cpp
-         if (index == 0 && !is_first_tag(reinterpret_cast<const char*>(raw))) {
+         if (index == 1 && !is_first_tag(reinterpret_cast<const char*>(raw))) {
? the check wants "uart" second instead of first

@ tools/mkpacket/packet_check.cpp
-     if (len == 0) return "its payload is empty (len 0), which the updater never reads";
+ 
? the check takes an empty image

@ tools/mkpacket/packet_check.cpp
-         if (first_failure == ST_OK) first_failure = status;
+         first_failure = status;
? the check lets the last component decide

@ tools/mkpacket/packet_check.cpp
-         if (status == ST_OK && o.kvt_out->empty()) {
+         if (false) {
? the check takes -kvt= with an empty name

@ tools/mkpacket/packet_check.cpp
-     if (fwup != nullptr) status = payload_fault(r, *fwup).empty() ? ST_OK : ST_BAD_PACKET;
+     if (fwup != nullptr) status = ST_OK;
? the check forgets the status a failed staging leaves

@ tools/mkpacket/packet_check.cpp
-     if (!range_fault(e).empty()) return ST_USAGE;
+     if (!range_fault(e).empty()) return ST_BAD_PACKET;
? the check predicts exit 1 for an image outside both areas

@ tools/mkpacket/packet_check.cpp
-     uint32_t wanted = uint32_t(e.len) < VERSION_RECORD_MAX ? uint32_t(e.len) : VERSION_RECORD_MAX;
+     uint32_t wanted = uint32_t(e.len) < VERSION_RECORD_MAX ? uint32_t(e.len) : VERSION_RECORD_MAX + 1;
? the check reads a version record to 32 bytes

@ tools/mkpacket/packet_check.cpp
-         } else if (starts_with(option, "exec=") && option.size() >= 5 + TAG_SIZE) {
+         } else if (starts_with(option, "exec=") && option.size() > 5 + TAG_SIZE) {
? the check refuses -exec= with a four-byte value

@ tools/mkpacket/packet_check.cpp
-     return shell_exit_value(check) == 0 ? 0 : 1;
+     return 0;
? the check's verdict passes a packet that the board refuses
FAULTS
}

# The faults as parallel arrays; the original and the replacement may span lines.
files=() froms=() tos=() whys=() builds=()
parse_faults() {
    local line rest file="" from="" to="" why="" build=default in=""
    flush() {
        if [ -n "$file" ]; then
            files+=("$file") froms+=("$from") tos+=("$to") whys+=("$why") builds+=("$build")
        fi
        file="" from="" to="" why="" build=default in=""
    }
    while IFS= read -r line; do
        case "$line" in
            "@ "*) flush; file=${line#@ } ;;
            "-"*) rest=${line#-}; from=${from:+$from$'\n'}${rest# }; in=from ;;
            "+"*) rest=${line#+}; to=${to:+$to$'\n'}${rest# }; in=to ;;
            "? "*) why=${line#? } ;;
            "= "*) build=${line#= } ;;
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
        printf 'M%-3d %-7s %-36s %s\n' "$((i + 1))" "${builds[i]}" "${files[i]}" "${whys[i]}"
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

need_signed=0
for i in "${!files[@]}"; do selected "$i" && [ "${builds[i]}" = signed ] && need_signed=1; done

default=$scratch/default
signed=$scratch/signed
keys=$scratch/test-keys
cmake -S "$tree" -B "$default" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
build_tree() { cmake --build "$1" -j "$jobs" >"$1/build.log" 2>&1; }
configure_signed() {
    if [ ! -f "$keys/trusted.pub" ]; then
        rm -rf "$keys"
        mkdir -p "$keys"
        for key in first second other; do "$default/tools/mkpacket/quor_mkpacket" --gen-key "$keys/$key" >/dev/null; done
        cat "$keys/first.pub" "$keys/second.pub" >"$keys/trusted.pub"
    fi
    cmake -S "$tree" -B "$signed" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_COMPILE_WARNING_AS_ERROR=ON \
        -DQUOR_TRUSTED_KEYS="$PWD/$keys/trusted.pub" -DQUOR_TEST_KEYS_DIR="$PWD/$keys" >/dev/null
}

# The suites that a fault's build runs; fails at the first failing test.
run_default() {
    ctest --test-dir "$default" -j "$jobs" --stop-on-failure --timeout "$timeout" -E "$not_run" >"$default/ctest.log" 2>&1
}
run_signed() {
    ctest --test-dir "$signed" -j "$jobs" --stop-on-failure --timeout "$timeout" -LE e2e -E "$not_run" \
        >"$signed/ctest.log" 2>&1 &&
        ctest --test-dir "$signed" -j "$jobs" --stop-on-failure --timeout "$timeout" \
            -R '^(signed_updater|signed_walks|signed_fault_walk_table|tampered_packets)[./]' >>"$signed/ctest.log" 2>&1
}

echo "--- the tree as it stands must pass first"
build_tree "$default" || { tail -30 "$default/build.log"; exit 1; }
run_default || { echo "the default build fails without any fault:"; grep -E 'Failed|\*\*\*' "$default/ctest.log" | head; exit 1; }
if [ "$need_signed" = 1 ]; then
    configure_signed
    build_tree "$signed" || { tail -30 "$signed/build.log"; exit 1; }
    run_signed || { echo "the signed build fails without any fault:"; grep -E 'Failed|\*\*\*' "$signed/ctest.log" | head; exit 1; }
fi

killed=0 survivors=() stale=() unbuilt=()
for i in "${!files[@]}"; do
    selected "$i" || continue
    name="M$((i + 1))"
    file=$tree/${files[i]}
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
    if [ "${builds[i]}" = signed ]; then trees=("$signed"); else trees=("$default"); fi
    verdict=survived
    for t in "${trees[@]}"; do
        if ! build_tree "$t"; then verdict=unbuilt; break; fi
        if [ "$t" = "$signed" ]; then run_signed || verdict=killed; else run_default || verdict=killed; fi
        if [ "$verdict" = killed ]; then
            by=$(grep -m1 -E '\*\*\*(Failed|Timeout|Exception)' "$t/ctest.log" | sed -E 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: //; s/ \.+.*//')
            break
        fi
    done
    cp "${files[i]}" "$file"  # the original, with a new time: it compiles again
    case "$verdict" in
        killed) killed=$((killed + 1)); printf '%-5s killed    %-36s %4ds  by %s\n' "$name" "${files[i]}" $((SECONDS - start)) "$by" ;;
        unbuilt) unbuilt+=("$name ${files[i]}: ${whys[i]}"); printf '%-5s unbuilt   %s\n' "$name" "${files[i]}" ;;
        *) survivors+=("$name ${files[i]}: ${whys[i]}"); printf '%-5s SURVIVED  %-36s %s\n' "$name" "${files[i]}" "${whys[i]}" ;;
    esac
done

# The objects of the last fault go: the next run finds the build folders as the tree is.
build_tree "$default" || true
[ "$need_signed" = 1 ] && { build_tree "$signed" || true; }

echo
echo "killed: $killed   survived: ${#survivors[@]}   stale: ${#stale[@]}   not built: ${#unbuilt[@]}"
for s in "${survivors[@]}"; do echo "SURVIVED  $s"; done
for s in "${stale[@]}"; do echo "STALE     $s"; done
for s in "${unbuilt[@]}"; do echo "UNBUILT   $s"; done
[ ${#survivors[@]} -eq 0 ] && [ ${#stale[@]} -eq 0 ] && [ ${#unbuilt[@]} -eq 0 ]
