#pragma once
// Window activation between two processes on one data directory, over a Unix socket named after the window
// class. The first process serves the socket once its main window exists; a second start uses
// `SocketWindowFinder` to see that window and ask for it to be restored, shown and presented. Both ends check
// that the peer runs as the same user (SO_PEERCRED), and the socket lies in a folder only the user can enter.
//
// Protocol: one request line per connection ("query", "restore", "show", "present", "flash"), one answer line:
// "window <id> <visible 0|1> <minimised 0|1>" or "none" for query, "ok" or "refused" for the others.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "platform/io_error.hpp"
#include "single_instance/instance.hpp"

namespace tw {

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path naming a directory owned by this user,
// else /tmp/tarnwick-<uid>, created 0700 when missing and refused unless it is a real directory owned by this
// user that nobody else can enter.
IoResult<std::filesystem::path> activation_socket_dir(const Environment& env);

// `dir` joined with the class name and ".sock".
std::filesystem::path activation_socket_path(const std::filesystem::path& dir, std::string_view class_name);

// The first process's main window as the server sees it. Called on the server's thread; implementations move
// the work to wherever the window lives.
class WindowControl {
 public:
  virtual ~WindowControl() = default;
  virtual WindowState state() = 0;  // exists = false once the window is gone
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual bool present() = 0;  // false when the window could not be brought forward
  virtual void flash() = 0;
};

class ActivationServer {
 public:
  // Binds `socket_path` and serves it on a thread of its own until destroyed. A socket file left at that path
  // by an ended process is replaced (only the holder of the instance lock serves this name); anything else
  // there is refused. Connections from other users than `allowed_uid` are closed unanswered.
  static IoResult<std::unique_ptr<ActivationServer>> start(const std::filesystem::path& socket_path,
                                                           std::shared_ptr<WindowControl> control, uid_t allowed_uid);
  ~ActivationServer();
  ActivationServer(const ActivationServer&) = delete;
  ActivationServer& operator=(const ActivationServer&) = delete;

  struct State;

 private:
  explicit ActivationServer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The answer to one request line; what the server writes back (without the line feed).
std::string answer_activation_request(std::string_view request, WindowControl& control);

// A `WindowFinder` that talks to the server of the class's socket in `socket_dir`. A socket that cannot be
// reached, a server of another user, or a request that gets no answer within `io_timeout` counts as "no window".
class SocketWindowFinder final : public WindowFinder {
 public:
  explicit SocketWindowFinder(std::filesystem::path socket_dir,
                              std::chrono::milliseconds io_timeout = std::chrono::milliseconds(1000));

  std::optional<WindowId> find(std::string_view class_name) override;
  WindowState state(WindowId window) override;
  void restore(WindowId window) override;
  void show(WindowId window) override;
  bool set_foreground(WindowId window) override;
  void flash(WindowId window) override;

 private:
  // The answer line, or empty when there was none.
  std::string request(std::string_view line);

  std::filesystem::path socket_dir_;
  std::filesystem::path socket_path_;  // of the class last found
  std::chrono::milliseconds io_timeout_;
};

}  // namespace tw
