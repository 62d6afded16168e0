// The control cycle allocates nothing once warmed up: this program replaces the global
// allocation functions and counts the calls made on the control thread while the robot idles,
// lies down, stands up, protects itself and samples a remote fed with real frames.
#include "running_controller.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

std::atomic<unsigned long> g_watchedThread{0};
std::atomic<long> g_allocations{0};

void countIfWatched() {
  const unsigned long watched = g_watchedThread.load(std::memory_order_relaxed);
  if (watched != 0 && watched == static_cast<unsigned long>(pthread_self())) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
  }
}

void* allocate(std::size_t size) {
  countIfWatched();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void* allocateAligned(std::size_t size, std::align_val_t align) {
  countIfWatched();
  void* p = nullptr;
  if (posix_memalign(&p, static_cast<std::size_t>(align), size == 0 ? 1 : size) != 0) throw std::bad_alloc();
  return p;
}

}  // namespace

// Eigen and C code allocate with malloc directly; in the plain build those calls are counted
// too (the sanitizers own malloc in theirs).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  countIfWatched();
  return __libc_malloc(size);
}
void* calloc(std::size_t count, std::size_t size) {
  countIfWatched();
  return __libc_calloc(count, size);
}
void* realloc(void* p, std::size_t size) {
  countIfWatched();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
}
#endif

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try { return allocate(size); } catch (...) { return nullptr; }
}
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using legged::Mode;

class CycleAllocation : public tavrin_test::RobotFixture {
 protected:
  CycleAllocation() : RobotFixture(/*withRemote=*/true) {}
};

TEST_F(CycleAllocation, NothingIsAllocatedOnTheControlThreadAfterWarmUp) {
  ASSERT_TRUE(startController());
  // Warm-up: one pass through every mode the loop will see.
  controller->start();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  g_watchedThread.store(static_cast<unsigned long>(controller->loopThread_.native_handle()));
  // Sticks and buttons through the receiver: the lie move keeps running, the sampling works.
  remote->stick(0, 1324);
  remote->press({2, 5});  // walk is not allowed from LIE: consumed without effect
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  tavrin_test::withModeLock([&] { controller->switchModeCallback(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  tavrin_test::withModeLock([&] {
    legged::mode_.store(Mode::WALK);  // no model loaded: the joints keep the read's damping
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  tavrin_test::withModeLock([&] { controller->protectModeCallback(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  tavrin_test::setModeLocked(Mode::MOTION);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  controller->start();  // off: damping
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_watchedThread.store(0);

  EXPECT_EQ(g_allocations.load(), 0);
  EXPECT_NEAR(controller->command_.x.load(), 0.5, 1e-6);  // the sampling did run
  EXPECT_EQ(legged::mode_.load(), Mode::DEFAULT);
}

}  // namespace
