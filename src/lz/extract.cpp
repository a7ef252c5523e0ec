// Placeholder until image extraction lands.
#include "lz/extract.h"

#include "status.h"

int extract_kvt_file() { return ST_OK; }
