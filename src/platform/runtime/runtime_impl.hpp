// Template bodies of runtime.hpp; include runtime.hpp, not this file.
#pragma once

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>

#include <mutex>

namespace mirvale::runtime::detail {

// Holds a coroutine's completion handler until the answer is known. Whoever completes it
// first wins; a Completion destroyed before any answer (the job was dropped, the pool
// stopped) answers "background task failed", so the waiting coroutine never hangs.
template <class Result, class Handler>
class Completion {
 public:
  explicit Completion(Handler handler) : handler_(std::move(handler)) {}
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() {
    try {
      complete(Result(std::unexpect, kBackgroundTaskFailed));
    } catch (...) {
      // Posting can fail only when the process runs out of memory; then the coroutine
      // is destroyed with its handler, which is all that is left to do.
    }
  }

  void complete(Result result) {
    std::optional<Handler> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) return;
      handler.emplace(std::move(*handler_));
      handler_.reset();
    }
    auto ex = asio::get_associated_executor(*handler);
    asio::post(ex, [h = std::move(*handler), r = std::move(result)]() mutable {
      std::move(h)(std::move(r));
    });
  }

 private:
  std::mutex mutex_;
  std::optional<Handler> handler_;
};

template <class R, class F>
blocking_result_t<R> invoke_job(F& job) noexcept {
  using Result = blocking_result_t<R>;
  try {
    if constexpr (std::is_void_v<R>) {
      job();
      return Result();
    } else if constexpr (is_expected_string<R>::value) {
      return job();
    } else {
      return Result(std::in_place, job());
    }
  } catch (...) {
    return Result(std::unexpect, kBackgroundTaskFailed);
  }
}

}  // namespace mirvale::runtime::detail

namespace mirvale::runtime {

template <class F>
void BlockingPool::post(F job) {
  job_posted();
  asio::post(pool_, [this, job = std::move(job)]() mutable {
    job_started();
    struct Ended {
      BlockingPool* pool;
      ~Ended() { pool->job_ended(); }
    } ended{this};
    job();
  });
}

template <class F, class R>
asio::awaitable<blocking_result_t<R>> run_blocking(BlockingPool& pool, F job) {
  using Result = blocking_result_t<R>;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result)>(
      [&pool](auto handler, F job) {
        using Handler = decltype(handler);
        auto done = std::make_unique<detail::Completion<Result, Handler>>(std::move(handler));
        pool.post([done = std::move(done), job = std::move(job)]() mutable {
          done->complete(detail::invoke_job<R>(job));
        });
      },
      asio::use_awaitable, std::move(job));
}

}  // namespace mirvale::runtime
