#pragma once
// Counts the calling thread's calls of the global operator new, for tests and
// benchmarks that check a path allocates nothing.
//
//   #include "support/allocation_counter.h"   // in ONE file of the executable
//   std::size_t before = allocation_counter::count;
//   ... work ...
//   EXPECT_EQ(allocation_counter::count - before, 0u);
//
// The header defines the replacements of the global new and delete, so it
// belongs in exactly one translation unit of each executable.
#include <cstddef>
#include <cstdlib>
#include <new>

namespace allocation_counter {
inline thread_local std::size_t count = 0;
}

// GCC cannot see that these replace the global pair, and warns that free()
// receives memory from operator new.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    ++allocation_counter::count;
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop
