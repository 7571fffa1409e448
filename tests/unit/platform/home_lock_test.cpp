// The home folder's lock: one holder at a time, a refusal that names the holder, and a file
// that cannot be made reported as such.
#include "platform/home_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "support/temp_dir.hpp"

namespace qvt::platform {
namespace {

TEST(HomeLockTest, OneHolderAtATimeAndTheRefusalNamesIt) {
  test::TempDir home;
  const std::string path = (home.path() / "QVT.lock").string();
  HomeLock first;
  HomeLock second;
  ASSERT_EQ(first.acquire(path), HomeLockOutcome::Taken) << first.errorText();
  EXPECT_EQ(test::readFile(path), std::to_string(getpid()) + "\n");

  ASSERT_EQ(second.acquire(path), HomeLockOutcome::HeldByOther);
  EXPECT_EQ(second.holderText().rfind("process " + std::to_string(getpid()) + " (", 0), 0u) << second.holderText();

  first.release();
  EXPECT_EQ(second.acquire(path), HomeLockOutcome::Taken);
  // Taking it again releases the old hold first.
  EXPECT_EQ(second.acquire(path), HomeLockOutcome::Taken);
  EXPECT_EQ(first.acquire(path), HomeLockOutcome::HeldByOther);
}

TEST(HomeLockTest, FileThatCannotBeMadeIsUnavailable) {
  test::TempDir home;
  HomeLock lock;
  EXPECT_EQ(lock.acquire((home.path() / "missing/QVT.lock").string()), HomeLockOutcome::Unavailable);
  EXPECT_FALSE(lock.errorText().empty());
}

}  // namespace
}  // namespace qvt::platform
