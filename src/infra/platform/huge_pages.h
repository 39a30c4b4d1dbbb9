#pragma once
// A large buffer written end to end at once (a file list's rows, its JSON
// answer) costs a page fault for every 4 KiB, and since freed memory goes
// back to the system after a large answer, the next request faults it in
// again; on a virtual machine a fault costs several times its bare-metal
// price. Advised buffers take one fault per 2 MiB instead, where the system
// offers transparent huge pages (its "madvise" mode); elsewhere the advice
// does nothing.
#include <cstddef>
#include <memory>

namespace vq_infra::platform {

// Advises huge pages for the pages of [data, data + size); a buffer below
// 2 MiB, which could not fill one, costs no system call.
void advise_huge_pages(void* data, std::size_t size);

// Gives large buffers that advice when they are allocated, before anything
// is written into them (a vector that grows copies into its new buffer).
template <class T>
struct HugePageAllocator {
  using value_type = T;
  HugePageAllocator() = default;
  template <class U>
  HugePageAllocator(const HugePageAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* data = std::allocator<T>().allocate(n);
    advise_huge_pages(data, n * sizeof(T));
    return data;
  }
  void deallocate(T* data, std::size_t n) noexcept { std::allocator<T>().deallocate(data, n); }
  template <class U>
  bool operator==(const HugePageAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace vq_infra::platform
