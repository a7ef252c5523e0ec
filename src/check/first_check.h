// The check-first build (QUOR_CHECK_FIRST, and every signed build): right after the
// directory is read, every rule that can refuse the packet refuses it, before anything is
// staged, listed, extracted or programmed. The payloads that the run writes are read whole
// and checked then, and kept: the handlers write what was checked, and the medium is not
// asked for them again. A payload that the check had no memory to keep is read again just
// before it is written and checked once more; when that second read fails, the medium is
// no longer trusted and no further component is programmed.
#pragma once

#include "heap_buffer.h"
#include "packet/packet.h"

// ST_OK when the run may act on the packet; otherwise the refusal has been traced. run_status
// is the status the reader left: a packet whose header it refused is refused whole.
int check_before_acting(const char* program_name, int run_status);

// The version gate at its place in the run: the check has applied it already.
int apply_version_gate(const mh_entry* vers, const char* min_version);

// The payload the check read and checked for this entry, handed over once; empty when the
// check could not keep it, and the payload must be read again.
heap_bytes take_checked_payload(const mh_entry* entry);
void keep_checked_payload(const mh_entry* entry, heap_bytes payload);

// A payload that the run writes cannot be read whole: traced, ST_BAD_PACKET. An empty one
// counts among them, since the handlers read a payload as one item of len bytes.
int payload_unreadable(const mh_entry* entry);

// A payload's second read has failed: nothing more is programmed in this run.
void stop_programming_after_reread();
bool programming_stopped();
