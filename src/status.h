// Run status codes shared by every phase of the updater.
#pragma once

constexpr int ST_OK = 0;
constexpr int ST_USAGE = 1;
constexpr int ST_NO_MEMORY = 2;
constexpr int ST_NOT_NEWER = 3;
constexpr int ST_FILE_WRITE = 6;
constexpr int ST_OPEN_PACKET = 9;
constexpr int ST_BAD_PACKET = 10;
constexpr int ST_DEVICE = 14;
