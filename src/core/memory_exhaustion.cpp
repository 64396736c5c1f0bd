// A failed allocation ends the run through the fatal-error routine: the new-handler gives back
// the reserve, the terminate handler reports what no caller took.
#include "core/memory_exhaustion.hpp"

#include <sys/mman.h>

#include <atomic>
#include <exception>
#include <new>
#include <stdexcept>

#include "core/run_services.hpp"

namespace kramol {

namespace {

// Enough for the fatal message, the time profile and the commits of the units, with room for the
// allocator's own bookkeeping. Mapped apart from the heap, so that giving it back returns the
// address space itself (a limit such as ulimit -v counts address space).
constexpr std::size_t kReserveBytes = std::size_t{2} << 20;

std::atomic<void*> reserve{nullptr};
std::string& message() {
  static std::string text(kMsgOutOfMemory);
  return text;
}
std::terminate_handler previous_terminate = nullptr;

void give_back_reserve() {
  if (void* block = reserve.exchange(nullptr)) ::munmap(block, kReserveBytes);
}

// The new-handler: the allocation still fails, and whoever reports it has the reserve to do so.
void on_failed_allocation() {
  give_back_reserve();
  throw std::bad_alloc();
}

[[noreturn]] void on_terminate() {
  if (const std::exception_ptr e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::bad_alloc&) {
      report_memory_exhausted();
    } catch (const std::length_error&) {
      report_memory_exhausted();
    } catch (...) {
    }
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

}  // namespace

void end_run_when_memory_runs_out(std::string text) {
  message() = std::move(text);
  if (reserve.load() == nullptr) {
    void* block = ::mmap(nullptr, kReserveBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block != MAP_FAILED) reserve.store(block);
  }
  std::set_new_handler(on_failed_allocation);
  const std::terminate_handler previous = std::set_terminate(on_terminate);
  if (previous != on_terminate) previous_terminate = previous;
}

[[noreturn]] void report_memory_exhausted() {
  give_back_reserve();
  fatal_error(message());
}

}  // namespace kramol
