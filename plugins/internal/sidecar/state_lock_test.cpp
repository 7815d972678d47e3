/*
 * Checks that a directory has one lock holder at a time, gains no file, and is free again once the
 * holder lets go or is killed. Two descriptors in one process can stand for two processes because
 * flock ties a lock to the open file description; the kill test forks a real child.
 */
#include "sidecar/state_lock.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/testing.hpp"

namespace sidecar {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(DirectoryLockTest, OneHolderAtATimeAndNoFileAdded) {
  platform::testing::TempDir temp("pelvane-lock");
  const fs::path dir = temp.Path() / "state" / "cam1";

  auto first = DirectoryLock::TryAcquire(dir.string(), "state");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_TRUE(first->has_value());
  EXPECT_TRUE(fs::is_directory(dir));  // made with its parents
  EXPECT_TRUE(fs::is_empty(dir));

  // Another descriptor, as another process would hold it, is refused without waiting.
  auto second = DirectoryLock::TryAcquire(dir.string(), "state");
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  EXPECT_FALSE(second->has_value());

  // Destroys the held lock, which closes its descriptor and releases it.
  first->reset();
  auto third = DirectoryLock::TryAcquire(dir.string(), "state");
  ASSERT_TRUE(third.has_value() && third->has_value());
}

TEST(DirectoryLockTest, AProcessKilledWhileHoldingItLeavesItFree) {
  platform::testing::TempDir temp("pelvane-lock");
  const std::string dir = temp.Path().string();
  int ready[2];
  ASSERT_EQ(0, pipe(ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = DirectoryLock::TryAcquire(dir, "state");
    const char ok = held.has_value() && held->has_value() ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // Keeps the lock held until the kill, and keeps the child from running on into the rest of the
    // test.
    for (;;) pause();
  }
  // With the parent's write end closed, the read below returns 0 instead of blocking if the child
  // dies before it writes.
  close(ready[1]);
  char ok = 0;
  ASSERT_EQ(1, read(ready[0], &ok, 1));
  close(ready[0]);
  ASSERT_EQ('1', ok);
  auto busy = DirectoryLock::TryAcquire(dir, "state");
  ASSERT_TRUE(busy.has_value());
  EXPECT_FALSE(busy->has_value());

  kill(child, SIGKILL);
  // Waits until the child has really ended; kill alone may return while the lock is still held.
  waitpid(child, nullptr, 0);
  auto free = DirectoryLock::TryAcquire(dir, "state");
  ASSERT_TRUE(free.has_value() && free->has_value());
}

TEST(DirectoryLockTest, APathThatIsNoDirectoryIsAnError) {
  platform::testing::TempDir temp("pelvane-lock");
  const fs::path file = temp.Path() / "file";
  std::ofstream(file) << "x";
  auto lock = DirectoryLock::TryAcquire(file.string(), "cursor");
  ASSERT_FALSE(lock.has_value());
  // Making the directory comes before opening it, so the error says "create" and not "open".
  EXPECT_THAT(lock.error().Message(), StartsWith("create cursor directory: mkdir "));
  EXPECT_THAT(lock.error().Message(), HasSubstr("Not a directory"));
}

}  // namespace
}  // namespace sidecar
