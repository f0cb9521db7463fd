/*
 * Exercises single-instance activation over a Unix socket: a server on a per-class socket path
 * answers a finder used by a second start, which then restores, presents or flashes the running
 * window through a WindowControl. FakeControl records those calls and lets each test set the
 * window state and whether a foreground switch is allowed. NoPauseTicker moves a fake clock
 * forward on each sleep, so waits up to a deadline end without real delay. Further tests cover the
 * peer user check, replacing a stale socket, the request words answered, and the choice of socket
 * folder.
 */
#include "single_instance/activation_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "support/temp_dir.hpp"

namespace tw {
namespace {

using namespace std::chrono_literals;

class FakeControl final : public WindowControl {
 public:
  WindowState state() override { return {exists.load(), minimised.load(), visible.load()}; }
  void restore() override {
    ++restores;
    minimised = false;
  }
  void show() override { visible = true; }
  // Counts each attempt; returning false stands for a refused foreground switch, which is expected
  // to lead to a flash.
  bool present() override {
    ++presents;
    return present_allowed.load();
  }
  void flash() override { ++flashes; }

  std::atomic<bool> exists{true}, minimised{false}, visible{true}, present_allowed{true};
  std::atomic<int> restores{0}, presents{0}, flashes{0};
};

class NoPauseTicker final : public Ticker {
 public:
  TimePoint now() override { return now_; }
  // Sleeping only moves the fake clock, so any loop waiting on a deadline finishes at once.
  void sleep_for(std::chrono::steady_clock::duration duration) override { now_ += duration; }

 private:
  TimePoint now_{};
};

// The class name picks the socket; a different hex suffix is another data directory's class.
constexpr std::string_view kClass = "Tarnwick.00112233445566778899aabbccddeeff";

class ActivationSocketTest : public ::testing::Test {
 protected:
  std::filesystem::path socket_path() const { return activation_socket_path(dir.path(), kClass); }

  test::TempDir dir;
  std::shared_ptr<FakeControl> control = std::make_shared<FakeControl>();
  NoPauseTicker ticker;
};

TEST_F(ActivationSocketTest, ASecondStartSeesRestoresAndPresentsTheWindow) {
  auto server = ActivationServer::start(socket_path(), control, ::geteuid());
  ASSERT_TRUE(server) << server.error().text();
  struct stat st{};
  ASSERT_EQ(::stat(socket_path().c_str(), &st), 0);
  // The socket is created owner-only (0600).
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  SocketWindowFinder finder(dir.path());
  control->minimised = true;
  // A minimised window gets one restore and one present, and no flash when present succeeds.
  EXPECT_TRUE(activate_running_instance(finder, ticker, kClass, ticker.now() + kActivationWait));
  EXPECT_EQ(control->restores.load(), 1);
  EXPECT_EQ(control->presents.load(), 1);
  EXPECT_EQ(control->flashes.load(), 0);

  control->present_allowed = false;
  EXPECT_TRUE(activate_running_instance(finder, ticker, kClass, ticker.now() + kActivationWait));
  EXPECT_EQ(control->flashes.load(), 1) << "a refused foreground switch asks for attention";

  control->exists = false;
  EXPECT_FALSE(finder.find(kClass)) << "no window yet (or any more): nothing to find";
  EXPECT_FALSE(finder.find("Tarnwick.ffffffffffffffffffffffffffffffff")) << "another data directory's class";

  // Destroying the server removes its socket file, so a window that exists again is still not
  // found.
  server->reset();
  EXPECT_NE(::access(socket_path().c_str(), F_OK), 0) << "the socket file goes with the server";
  control->exists = true;
  EXPECT_FALSE(finder.find(kClass));
}

TEST_F(ActivationSocketTest, AnotherUsersConnectionIsNotAnswered) {
  // The server expects a different user than the one the test runs as.
  auto server = ActivationServer::start(socket_path(), control, ::geteuid() + 1);
  ASSERT_TRUE(server) << server.error().text();
  SocketWindowFinder finder(dir.path(), 200ms);
  EXPECT_FALSE(finder.find(kClass));
  EXPECT_EQ(control->presents.load(), 0);
}

TEST_F(ActivationSocketTest, AStaleSocketIsReplacedButNothingElse) {
  {
    // A socket file left behind by a process that ended.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Binding and then closing without unlinking leaves a socket file that nobody listens on.
    std::strcpy(address.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  auto server = ActivationServer::start(socket_path(), control, ::geteuid());
  ASSERT_TRUE(server) << server.error().text();
  EXPECT_TRUE(SocketWindowFinder(dir.path()).find(kClass));
  server->reset();

  // A regular file at the socket path is not removed: start fails and the file stays.
  std::ofstream(socket_path()) << "not a socket";
  EXPECT_FALSE(ActivationServer::start(socket_path(), control, ::geteuid()));
  EXPECT_TRUE(std::filesystem::is_regular_file(socket_path()));
}

TEST_F(ActivationSocketTest, UnknownRequestsAreRefused) {
  // "query" answers with the process id and state fields; any other word, including "present" with
  // a trailing space, is refused, and with no window the answer is "none".
  EXPECT_EQ(answer_activation_request("query", *control), "window " + std::to_string(::getpid()) + " 1 0");
  EXPECT_EQ(answer_activation_request("close", *control), "refused");
  EXPECT_EQ(answer_activation_request("present ", *control), "refused");
  control->exists = false;
  EXPECT_EQ(answer_activation_request("query", *control), "none");
}

TEST(ActivationSocketDir, UsesAPrivateRuntimeFolder) {
  test::TempDir dir;
  auto chosen = activation_socket_dir(Environment().set("XDG_RUNTIME_DIR", dir.path().string()));
  ASSERT_TRUE(chosen);
  EXPECT_EQ(*chosen, dir.path());

  // Without a usable runtime folder: /tmp/tarnwick-<uid>, owner-only.
  auto fallback = activation_socket_dir(Environment().set("XDG_RUNTIME_DIR", "relative/run"));
  ASSERT_TRUE(fallback) << fallback.error().text();
  EXPECT_EQ(*fallback, "/tmp/tarnwick-" + std::to_string(::geteuid()));
  struct stat st{};
  ASSERT_EQ(::lstat(fallback->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace tw
