#include "platform/runtime/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

namespace mirvale::runtime {
namespace {

std::atomic<Runtime*> current_runtime{nullptr};

// The processors this process may run on (a CPU set or a container's limit can leave it
// fewer than the machine has), else the machine's.
unsigned processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::thread::hardware_concurrency();
}

unsigned worker_count(unsigned asked) {
  if (asked != 0) return asked;
  return std::max(2u, processors());
}

}  // namespace

BlockingPool::BlockingPool(unsigned max_threads) : max_threads_(std::max(1u, max_threads)) {}

BlockingPool::~BlockingPool() { stop(); }

unsigned BlockingPool::threads() const {
  std::lock_guard lock(mutex_);
  return static_cast<unsigned>(threads_.size());
}

unsigned BlockingPool::free_threads() const {
  std::lock_guard lock(mutex_);
  return idle_ > waiting_ ? idle_ - waiting_ : 0;
}

void BlockingPool::job_posted() {
  std::lock_guard lock(mutex_);
  if (waiting_ + 1 > idle_ && threads_.size() < max_threads_) {
    try {
      threads_.emplace_back([this] { pool_.attach(); });
      ++idle_;
    } catch (const std::system_error&) {
      // The threads there are take the job in turn; with none it would wait for ever.
      if (threads_.empty()) throw;
    }
  }
  ++waiting_;
}

void BlockingPool::job_started() {
  std::lock_guard lock(mutex_);
  --waiting_;
  --idle_;
}

void BlockingPool::job_ended() {
  std::lock_guard lock(mutex_);
  ++idle_;
}

void BlockingPool::stop() {
  pool_.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

Runtime::Runtime(RuntimeOptions options)
    : workers_(worker_count(options.workers)),
      blocking_(std::max(1u, options.blocking)),
      previous_(current_runtime.exchange(this)) {}

Runtime::~Runtime() {
  shutdown();
  // Only the newest runtime hands the title back; tests never interleave lifetimes.
  Runtime* self = this;
  current_runtime.compare_exchange_strong(self, previous_);
}

Runtime* Runtime::current() { return current_runtime.load(); }

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  workers_.stop();
  blocking_.stop();
  workers_.join();
}

namespace detail {
void report_task_exception(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "mirvale: a task ended with an exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "mirvale: a task ended with an exception\n");
  }
}
}  // namespace detail

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace mirvale::runtime
