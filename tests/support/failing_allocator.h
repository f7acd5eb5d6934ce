// Allocations that fail on demand, for tests of what runs out of memory: the global allocation
// functions are replaced (all of them, so that every new and delete stay paired under the
// sanitizers). Include this in exactly one file of a test program; it replaces the allocator of
// the whole program, which fails nothing until a test sets failing_size.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

// These functions are the allocator: malloc and free are their own pairing here.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace failing_allocator {

// Allocations of this size or more fail; SIZE_MAX fails none.
inline std::atomic<size_t> failing_size{SIZE_MAX};

inline void* Allocate(size_t size) {
  if (size >= failing_size.load(std::memory_order_relaxed)) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace failing_allocator

void* operator new(size_t size) {
  if (void* p = failing_allocator::Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) { return ::operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  return failing_allocator::Allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return failing_allocator::Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
