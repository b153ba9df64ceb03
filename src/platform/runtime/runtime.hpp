// The asynchronous runtime: a worker pool for command bodies and download tasks, a
// separate blocking pool for file operations and waits, and the helpers that move work
// between them without blocking a worker.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <thread>
#include <utility>
#include <vector>

namespace mirvale::runtime {

// The error text of a job that the blocking pool could not run or that threw.
inline constexpr const char* kBackgroundTaskFailed = "background task failed";

struct RuntimeOptions {
  // Worker threads; 0 means one per processor the process may run on, at least two.
  unsigned workers = 0;
  // Blocking threads at most, made as jobs need them. File operations of many downloads and
  // a few long waits (the folder picker, cookie queries) share them, so there may be more
  // than processors.
  unsigned blocking = 16;
};

// The blocking pool: a thread for each job running at once, up to `max_threads`. Threads
// are made when a job finds none free and kept until the pool stops, so a program that
// never waits on a file holds none, and one that did holds as many as it ever needed at
// once; jobs beyond the bound wait for a thread in the order they came.
class BlockingPool {
 public:
  explicit BlockingPool(unsigned max_threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on one of the pool's threads. Throws std::system_error when no thread
  // exists and none can be made (the job would never run).
  template <class F>
  void post(F job);

  // Whether the calling thread is one of the pool's.
  bool running_in_this_thread() noexcept { return pool_.get_executor().running_in_this_thread(); }
  // Threads made so far, and those of them waiting for a job.
  unsigned threads() const;
  unsigned free_threads() const;

  // Drops the jobs not yet started, lets the running ones end and joins the threads.
  void stop();

 private:
  // Counts one more job waiting and makes a thread if none is free for it.
  void job_posted();
  void job_started();
  void job_ended();

  const unsigned max_threads_;
  asio::thread_pool pool_{0};
  mutable std::mutex mutex_;
  std::vector<std::thread> threads_;
  unsigned idle_ = 0;
  unsigned waiting_ = 0;
};

// The process's one runtime. The program creates it once at start and keeps it until
// exit; tests create their own. Destroying it stops both pools and joins their threads;
// tasks still suspended then are destroyed without resuming.
class Runtime {
 public:
  explicit Runtime(RuntimeOptions options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::thread_pool& workers() { return workers_; }
  BlockingPool& blocking() { return blocking_; }

  // The runtime that exists now (the most recently created one still alive), or null.
  static Runtime* current();

  // Stops taking work and joins the threads; called by the destructor.
  void shutdown();

 private:
  asio::thread_pool workers_;
  BlockingPool blocking_;
  Runtime* previous_ = nullptr;
  bool stopped_ = false;
};

namespace detail {
template <class T>
struct is_expected_string : std::false_type {};
template <class T>
struct is_expected_string<std::expected<T, std::string>> : std::true_type {
  using value_type = T;
};
void report_task_exception(std::exception_ptr error) noexcept;
}  // namespace detail

// Starts a coroutine as a task of its own on `ex`; nobody awaits it. An exception that
// escapes the task is written to standard error and ends only that task.
template <class Executor>
void spawn(Executor&& ex, asio::awaitable<void> task) {
  asio::co_spawn(std::forward<Executor>(ex), std::move(task), [](std::exception_ptr e) {
    if (e) detail::report_task_exception(e);
  });
}

// The result of `run_blocking` for a job returning R: std::expected<R, std::string>;
// a job that already returns std::expected<U, std::string> gives that type, not a
// nested one, so its own error texts come through unchanged.
template <class R>
using blocking_result_t =
    std::conditional_t<detail::is_expected_string<R>::value, R, std::expected<R, std::string>>;

// Runs `job` on `pool` and resumes the calling coroutine on its own executor with the
// result; the worker is free meanwhile. A job that throws, or that the pool drops
// without running it (a stopped pool), gives "background task failed".
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<blocking_result_t<R>> run_blocking(BlockingPool& pool, F job);

// Suspends the calling coroutine for `d` without holding a thread.
asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

}  // namespace mirvale::runtime

#include "platform/runtime/runtime_impl.hpp"
