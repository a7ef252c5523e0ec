// Placeholder until flash programming lands: selects nothing.
#include "flash/components.h"

int handle_record(const mh_entry*) { return 0; }
int handle_eras_record(const mh_entry*) { return 0; }
int execute_components(int run_status) { return run_status; }
