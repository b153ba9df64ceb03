#include "platform/fs/open_files.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

namespace {

// The soft limit is raised to the hard one, and a second call changes nothing.
TEST(OpenFileLimit, TheSoftLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  rlimit lowered = saved;
  lowered.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

  unsigned long answered = mirvale::fs::raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  unsigned long again = mirvale::fs::raise_open_file_limit();
  ::setrlimit(RLIMIT_NOFILE, &saved);

  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
  EXPECT_EQ(answered, static_cast<unsigned long>(saved.rlim_max));
  EXPECT_EQ(again, answered);
}

}  // namespace
