#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>

#include "platform/runtime/block_on.hpp"
#include "platform/runtime/loop_bridge.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/ui.hpp"

namespace mirvale::runtime {
namespace {

using Result = std::expected<int, std::string>;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{RuntimeOptions{2, 2}};
};

TEST_F(RuntimeTest, BlockingJobRunsOnTheBlockingPoolAndResumesOnTheWorker) {
  auto [on_blocking, back_on_worker, value] = block_on(rt.workers(), [&]() -> asio::awaitable<std::tuple<bool, bool, int>> {
    bool job_on_blocking = false;
    auto r = co_await run_blocking(rt.blocking(), [&] {
      job_on_blocking = rt.blocking().running_in_this_thread();
      return 42;
    });
    co_return std::tuple{job_on_blocking, rt.workers().get_executor().running_in_this_thread(), r.value()};
  }());
  EXPECT_TRUE(on_blocking);
  EXPECT_TRUE(back_on_worker);
  EXPECT_EQ(value, 42);
}

TEST_F(RuntimeTest, BlockingJobErrors) {
  auto results = block_on(rt.workers(), [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    Result thrown = co_await run_blocking(rt.blocking(), []() -> int { throw std::runtime_error("boom"); });
    out.push_back(thrown ? "value" : thrown.error());
    // A job's own error text comes through as it is, not nested.
    Result own = co_await run_blocking(rt.blocking(), []() -> Result { return std::unexpected("disk full"); });
    out.push_back(own ? "value" : own.error());
    std::expected<void, std::string> nothing = co_await run_blocking(rt.blocking(), [] {});
    out.push_back(nothing ? "ok" : nothing.error());
    co_return out;
  }());
  EXPECT_EQ(results, (std::vector<std::string>{"background task failed", "disk full", "ok"}));
}

TEST(RunBlockingTest, AStoppedPoolAnswersInsteadOfHanging) {
  auto pool = std::make_unique<BlockingPool>(1);
  pool->stop();
  // The coroutine runs on this thread, so it has handed the job over when poll() returns.
  asio::io_context ctx;
  std::optional<Result> answer;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    answer = co_await run_blocking(*pool, [] { return 1; });
  }, asio::detached);
  ctx.poll();
  ASSERT_FALSE(answer);
  // The job can never run; destroying the pool drops it, and that must answer.
  pool.reset();
  ctx.run();
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), "background task failed");
}

TEST(BlockingPoolTest, MakesThreadsOnlyAsJobsNeedThemAndNoMoreThanItsBound) {
  BlockingPool pool(3);
  EXPECT_EQ(pool.threads(), 0u);
  // One job at a time, each posted once the one before has ended: the same thread takes
  // them all.
  for (int i = 0; i < 5; ++i) {
    std::promise<void> done;
    pool.post([&done] { done.set_value(); });
    done.get_future().wait();
    for (int spin = 0; pool.free_threads() == 0 && spin < 5000; ++spin)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(pool.free_threads(), 1u);
  }
  EXPECT_EQ(pool.threads(), 1u);
  // Five jobs that all wait for a signal: three threads, and the two other jobs run
  // once threads come free.
  std::promise<void> go;
  std::shared_future<void> signal = go.get_future().share();
  std::atomic<int> started{0};
  std::atomic<int> finished{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&, signal] {
      ++started;
      signal.wait();
      ++finished;
    });
  }
  while (started.load() < 3) std::this_thread::yield();
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(started.load(), 3);
  go.set_value();
  while (finished.load() < 5) std::this_thread::yield();
  EXPECT_EQ(pool.threads(), 3u);
}

TEST_F(RuntimeTest, ASpawnedTaskThatThrowsEndsAloneAndSleepResumes) {
  spawn(rt.workers(), []() -> asio::awaitable<void> {
    throw std::runtime_error("task fails");
    co_return;
  }());
  bool woke = block_on(rt.workers(), []() -> asio::awaitable<bool> {
    co_await sleep_for(std::chrono::milliseconds(5));
    co_return true;
  }());
  EXPECT_TRUE(woke);
  EXPECT_EQ(Runtime::current(), &rt);
}

TEST(LoopBridgeTest, RunsJobsInOrderOnItsThreadAndNeverInsidePost) {
  LoopBridge ui;
  std::vector<int> order;
  bool nested_ran_inside = false;
  bool all_on_ui = true;
  // The loop waits until both jobs are queued, so that the second is ahead of the one the
  // first posts whatever the scheduler does.
  std::promise<void> queued;
  ui.post([ready = queued.get_future().share()] { ready.wait(); });
  ui.post([&] {
    all_on_ui = all_on_ui && ui.on_ui_thread();
    order.push_back(1);
    ui.post([&] { order.push_back(3); });
    nested_ran_inside = order.back() == 3;
  });
  ui.post([&] {
    all_on_ui = all_on_ui && ui.on_ui_thread();
    order.push_back(2);
  });
  queued.set_value();
  ui.wait_idle();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_FALSE(nested_ran_inside);
  EXPECT_TRUE(all_on_ui);
  EXPECT_FALSE(ui.on_ui_thread());
}

TEST_F(RuntimeTest, AskingTheUiThread) {
  LoopBridge ui;
  std::thread later_thread;
  auto results = block_on(rt.workers(), [&]() -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    auto direct = co_await call_ui(ui, [&] { return std::string(ui.on_ui_thread() ? "on ui" : "elsewhere"); });
    out.push_back(direct.value_or(direct.error()));
    // An answer that comes later from another thread, as a toolkit callback would give.
    auto later = co_await ask_ui<std::string>(ui, [&](std::function<void(std::string)> reply) {
      later_thread = std::thread([reply] { reply("later"); });
    });
    out.push_back(later.value_or(later.error()));
    out.push_back(rt.workers().get_executor().running_in_this_thread() ? "worker" : "not worker");
    auto dropped = co_await ask_ui<std::string>(ui, [](std::function<void(std::string)>) {});
    out.push_back(dropped.value_or(dropped.error()));
    auto thrown = co_await call_ui(ui, []() -> int { throw std::runtime_error("no"); });
    out.push_back(thrown ? "value" : thrown.error());
    co_return out;
  }());
  later_thread.join();
  EXPECT_EQ(results, (std::vector<std::string>{"on ui", "later", "worker", "background task failed",
                                               "background task failed"}));
}

}  // namespace
}  // namespace mirvale::runtime
