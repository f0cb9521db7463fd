/*
 * Tests lock_file's advisory locks on a file in a temporary folder. The locks are checked against
 * a second open in the same process, against a forked child and against a waiting thread. It also
 * covers the no_follow option and the close-on-exec flag on the lock's descriptor.
 */
#include "platform/file_lock.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

// Any failure other than WouldBlock is flagged as a test error; the result answers whether the
// lock was granted.
bool try_lock(const std::filesystem::path& path, LockMode mode) {
  auto lock = lock_file(path, mode, LockWait::NoWait);
  if (!lock) {
    EXPECT_EQ(lock.error().kind(), IoKind::WouldBlock) << lock.error().text();
  }
  return lock.has_value();
}

// Runs `try_lock` in a child process and answers its result.
bool try_lock_in_child(const std::filesystem::path& path, LockMode mode) {
  pid_t child = ::fork();
  // The child exits 0 when granted, 1 on WouldBlock and 2 on any other failure, which the parent
  // then reports.
  if (child == 0) {
    auto lock = lock_file(path, mode, LockWait::NoWait);
    ::_exit(lock ? 0 : (lock.error().kind() == IoKind::WouldBlock ? 1 : 2));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 2);
  return WEXITSTATUS(status) == 0;
}

TEST(FileLockTest, TwoOpensInOneProcessAndAChildExcludeEachOther) {
  test::TempDir dir;
  std::filesystem::path path = dir / "x.lock";
  struct Case {
    LockMode held;
    LockMode asked;
    bool granted;
  };
  // Of the four pairs, only shared with shared is granted, both for a second open in this process
  // and in a child.
  for (const Case& c : {Case{LockMode::Shared, LockMode::Shared, true}, Case{LockMode::Shared, LockMode::Exclusive, false},
                        Case{LockMode::Exclusive, LockMode::Shared, false},
                        Case{LockMode::Exclusive, LockMode::Exclusive, false}}) {
    // The held lock is released at the end of each loop pass.
    auto held = lock_file(path, c.held, LockWait::Wait);
    ASSERT_TRUE(held);
    EXPECT_EQ(try_lock(path, c.asked), c.granted);
    EXPECT_EQ(try_lock_in_child(path, c.asked), c.granted);
  }
  // Every guard is gone: the exclusive lock is free again, and the file was created empty and stays.
  EXPECT_TRUE(try_lock(path, LockMode::Exclusive));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

TEST(FileLockTest, AWaitingLockIsGrantedWhenTheHolderLetsGo) {
  test::TempDir dir;
  std::filesystem::path path = dir / "x.lock";
  // Held in an optional so the lock can be released while the waiter runs.
  std::optional<FileLock> held = *lock_file(path, LockMode::Shared, LockWait::Wait);
  std::atomic<bool> granted{false};
  std::thread waiter([&] {
    auto lock = lock_file(path, LockMode::Exclusive, LockWait::Wait);
    granted = lock.has_value();
  });
  // Releasing the shared lock lets the waiting exclusive request through, whether it started
  // waiting before this point or after it.
  held.reset();
  waiter.join();
  EXPECT_TRUE(granted);
}

TEST(FileLockTest, NoFollowRefusesASymbolicLinkAndDescriptorsAreCloseOnExec) {
  test::TempDir dir;
  std::filesystem::create_symlink(dir / "target", dir / "link.lock");
  // The link's target does not exist; no_follow makes the lock refuse the symbolic link itself.
  EXPECT_FALSE(lock_file(dir / "link.lock", LockMode::Exclusive, LockWait::NoWait, {.no_follow = true}));
  auto lock = lock_file(dir / "plain.lock", LockMode::Exclusive, LockWait::NoWait);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(::fcntl(lock->fd(), F_GETFD) & FD_CLOEXEC);
}

}  // namespace
}  // namespace tw
