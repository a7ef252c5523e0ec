// A heap buffer that is released on every way out of the function that obtained it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void* p) const { free(p); }
};
using heap_bytes = std::unique_ptr<uint8_t, free_deleter>;

// Empty when the allocation fails.
inline heap_bytes allocate_bytes(size_t length) { return heap_bytes(static_cast<uint8_t*>(malloc(length))); }
