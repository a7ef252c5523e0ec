#pragma once

#include "packet/packet.h"

int handle_record(const mh_entry* entry);
int handle_eras_record(const mh_entry* entry);

// Runs every selected component in directory order. Returns run_status when all of them
// succeed, else the status of the first component that failed.
int execute_components(int run_status);
