#pragma once

constexpr const char* RESULT_FILE_PATH = "/tmp/fwupd.result";

// Expands the packet's KVT_FS image into g_kvt_out and records the result file.
int extract_kvt_file();
