/*
 * Serves and queries the window-activation socket. The running process binds a private Unix socket
 * and answers one line per connection on a thread of its own. A second process connects, checks
 * the peer's user, sends one request and reads one answer line. `ActivationServer::start` prepares
 * the socket, then the stop pipe, and only then starts the serving thread; the destructor wakes
 * that thread through the pipe, joins it and removes the socket file. `SocketWindowFinder::find`
 * must run before the other finder calls, because it sets the socket path they all connect to.
 */
#include "single_instance/activation_socket.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <thread>

#include "platform/unique_fd.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxLine = 128;

// The path and its terminating NUL must fit the fixed `sun_path` array, so a path as long as the
// array is refused; an empty path is refused as well.
IoResult<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof(address.sun_path)) {
    return io_fail(IoError::invalid_input("socket path too long: " + text));
  }
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return address;
}

// SO_PEERCRED reports the user of the process at the other end; a failed call or a short answer
// counts as another user.
bool peer_is(int fd, uid_t uid) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof(credentials) && credentials.uid == uid;
}

// Splits the timeout into seconds and microseconds, e.g. 1500 ms gives 1 s and 500000 µs. Once it
// runs out, a blocked recv or send fails, which read_line and write_all treat as no answer.
void set_io_timeout(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// One line without its line feed; empty on a timeout, an error or a line that is too long.
std::string read_line(int fd) {
  std::string line;
  char c = 0;
  // Reads one byte at a time so nothing past the line feed is taken. A line of up to kMaxLine
  // bytes is accepted: at 128 bytes one more read is made, and anything but a line feed makes it
  // 129 and ends the loop with an empty result.
  while (line.size() <= kMaxLine) {
    const ssize_t got = ::recv(fd, &c, 1, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return {};
    if (c == '\n') return line;
    line.push_back(c);
  }
  return {};
}

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of a SIGPIPE; after a
    // partial send the loop sends the rest.
    const ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

}  // namespace

IoResult<std::filesystem::path> activation_socket_dir(const Environment& env) {
  const uid_t uid = ::geteuid();
  // XDG_RUNTIME_DIR is used only when it is absolute and names a directory owned by this user;
  // otherwise the per-user folder under /tmp is used.
  if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
    struct stat st{};
    const std::filesystem::path dir{std::string(*runtime)};
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) return dir;
  }
  const std::filesystem::path dir = "/tmp/tarnwick-" + std::to_string(uid);
  // An existing folder is accepted here and checked below, so a folder made by an earlier start is
  // reused.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return io_fail_errno(errno);
  struct stat st{};
  // lstat does not follow a symbolic link, so a link at this path fails the directory test;
  // another owner or any group or other permission bit also refuses the folder.
  if (::lstat(dir.c_str(), &st) != 0) return io_fail_errno(errno);
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & 077) != 0) {
    return io_fail(IoError(IoKind::PermissionDenied, "the folder " + dir.string() + " is not private to this user"));
  }
  return dir;
}

std::filesystem::path activation_socket_path(const std::filesystem::path& dir, std::string_view class_name) {
  return dir / (std::string(class_name) + ".sock");
}

std::string answer_activation_request(std::string_view request, WindowControl& control) {
  if (request == "query") {
    const WindowState state = control.state();
    if (!state.exists) return "none";
    // E.g. "window 4242 1 0": the server's process id as the window id, visible, not minimised.
    return "window " + std::to_string(::getpid()) + " " + (state.visible ? "1" : "0") + " " +
           (state.minimised ? "1" : "0");
  }
  if (request == "restore") {
    control.restore();
    return "ok";
  }
  if (request == "show") {
    control.show();
    return "ok";
  }
  if (request == "present") return control.present() ? "ok" : "refused";
  if (request == "flash") {
    control.flash();
    return "ok";
  }
  // Any unknown request gets "refused", the same answer as a present the control declined.
  return "refused";
}

struct ActivationServer::State {
  std::filesystem::path path;
  // Inode of the socket file as bound, compared in the destructor.
  ino_t inode = 0;
  UniqueFd listener;
  // Read end of a pipe; one byte written to the other end wakes the poll and ends serve.
  UniqueFd stop_read;
  UniqueFd stop_write;
  std::shared_ptr<WindowControl> control;
  uid_t allowed_uid = 0;
  std::thread thread;

  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      // Waits without limit on both the listener and the stop pipe; an interrupted poll retries,
      // and any other poll error ends the thread.
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Any event on the stop pipe ends the loop before another connection is taken.
      if (fds[1].revents != 0) return;
      if ((fds[0].revents & POLLIN) == 0) continue;
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      // On `continue` the UniqueFd goes out of scope, so the connection closes unanswered.
      if (!peer_is(connection.get(), allowed_uid)) continue;
      // Bounds how long one silent or slow client can hold this single serving thread.
      set_io_timeout(connection.get(), std::chrono::milliseconds(1000));
      const std::string request = read_line(connection.get());
      if (request.empty()) continue;
      // A failed reply is not retried; the loop goes on to the next connection either way.
      write_all(connection.get(), answer_activation_request(request, *control) + "\n");
    }
  }
};

IoResult<std::unique_ptr<ActivationServer>> ActivationServer::start(const std::filesystem::path& socket_path,
                                                                    std::shared_ptr<WindowControl> control,
                                                                    uid_t allowed_uid) {
  auto address = socket_address(socket_path);
  if (!address) return std::unexpected(address.error());

  struct stat st{};
  // A socket file left at the path is removed, since bind would otherwise fail; any other kind of
  // file is left alone and refused with EEXIST.
  if (::lstat(socket_path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return io_fail_errno(EEXIST);
    if (::unlink(socket_path.c_str()) != 0) return io_fail_errno(errno);
  }

  auto state = std::make_unique<State>();
  state->path = socket_path;
  state->control = std::move(control);
  state->allowed_uid = allowed_uid;
  state->listener = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!state->listener) return io_fail_errno(errno);
  if (::bind(state->listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) {
    return io_fail_errno(errno);
  }
  ::chmod(socket_path.c_str(), 0600);
  // Read back after bind so the destructor can tell this file from a later one at the same path.
  if (::lstat(socket_path.c_str(), &st) == 0) state->inode = st.st_ino;
  if (::listen(state->listener.get(), 8) != 0) return io_fail_errno(errno);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return io_fail_errno(errno);
  state->stop_read = UniqueFd(pipe_fds[0]);
  state->stop_write = UniqueFd(pipe_fds[1]);
  // The thread keeps a raw pointer: the State lives on the heap, owned by the server, and the
  // destructor joins the thread before the State is freed.
  state->thread = std::thread([raw = state.get()] { raw->serve(); });
  return std::unique_ptr<ActivationServer>(new ActivationServer(std::move(state)));
}

ActivationServer::ActivationServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

ActivationServer::~ActivationServer() {
  const char stop = 1;
  // The single byte makes the stop pipe readable, so serve's poll returns and the loop ends.
  [[maybe_unused]] const ssize_t written = ::write(state_->stop_write.get(), &stop, 1);
  if (state_->thread.joinable()) state_->thread.join();
  // Remove the socket file only while it is still the one this server bound.
  struct stat st{};
  // If another server has bound the path since, the inodes differ and its file is kept.
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_ino == state_->inode) ::unlink(state_->path.c_str());
}

SocketWindowFinder::SocketWindowFinder(std::filesystem::path socket_dir, std::chrono::milliseconds io_timeout)
    : socket_dir_(std::move(socket_dir)), io_timeout_(io_timeout) {}

std::string SocketWindowFinder::request(std::string_view line) {
  // Every failure on the way returns an empty line, which the callers treat as no window.
  if (socket_dir_.empty()) return {};
  auto address = socket_address(socket_path_);
  if (!address) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  set_io_timeout(fd.get(), io_timeout_);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0) return {};
  // Only a server of this user may see the request or answer it.
  if (!peer_is(fd.get(), ::geteuid())) return {};
  // Sends the line with its line feed and reads the single answer line; a timeout on either side
  // yields an empty string.
  if (!write_all(fd.get(), std::string(line) + "\n")) return {};
  return read_line(fd.get());
}

namespace {

struct QueryAnswer {
  std::uint64_t id = 0;
  WindowState state;
};

// Accepts exactly "window <id> <v> <m>" with one-character flags; e.g. "window 4242 1 0" gives id
// 4242, visible, not minimised. A flag other than '1' reads as false, and "none" or an empty line
// yields nothing.
std::optional<QueryAnswer> parse_query_answer(std::string_view line) {
  constexpr std::string_view prefix = "window ";
  if (!line.starts_with(prefix)) return std::nullopt;
  line.remove_prefix(prefix.size());
  QueryAnswer answer;
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), answer.id);
  if (ec != std::errc()) return std::nullopt;
  const std::string_view flags(end, static_cast<std::size_t>(line.data() + line.size() - end));
  // `flags` covers everything after the digits, so any trailing text makes it longer than four
  // characters and fails.
  if (flags.size() != 4 || flags[0] != ' ' || flags[2] != ' ') return std::nullopt;
  answer.state.exists = true;
  answer.state.visible = flags[1] == '1';
  answer.state.minimised = flags[3] == '1';
  return answer;
}

}  // namespace

std::optional<WindowFinder::WindowId> SocketWindowFinder::find(std::string_view class_name) {
  // Every later request from this finder goes to the socket chosen here.
  socket_path_ = activation_socket_path(socket_dir_, class_name);
  const auto answer = parse_query_answer(request("query"));
  if (!answer) return std::nullopt;
  return answer->id;
}

WindowState SocketWindowFinder::state(WindowId window) {
  const auto answer = parse_query_answer(request("query"));
  // An answer with another id means a different server now holds the socket; the default state has
  // exists false, which ends the caller's wait.
  if (!answer || answer->id != window) return {};
  return answer->state;
}

// The window id is not sent; each request goes to whichever server holds the socket last found.
void SocketWindowFinder::restore(WindowId) { request("restore"); }
void SocketWindowFinder::show(WindowId) { request("show"); }
bool SocketWindowFinder::set_foreground(WindowId) { return request("present") == "ok"; }
void SocketWindowFinder::flash(WindowId) { request("flash"); }

}  // namespace tw
