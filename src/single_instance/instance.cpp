/*
 * Decides whether this process becomes the single instance of a data directory or hands over to
 * the one already running. single_instance_step keeps trying the exclusive lock without waiting.
 * While another process holds it, activate_running_instance drives the WindowFinder to restore or
 * show that window, waits for the change and brings the window forward. Every wait goes through
 * Ticker, against one deadline fixed at the start.
 */
#include "single_instance/instance.hpp"

#include <algorithm>
#include <span>
#include <thread>
#include <vector>

#include "core/sha256.hpp"
#include "platform/paths.hpp"
#include "platform/utf16.hpp"

namespace tw {

std::string window_class_name(std::string_view final_path_text) {
  // E.g. "/d" gives the units 0x002F and 0x0064 and the bytes 2F 00 64 00 before hashing.
  const std::vector<std::uint16_t> units = utf8_to_utf16(final_path_text);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(units.size() * 2);
  for (const std::uint16_t unit : units) {
    bytes.push_back(static_cast<std::uint8_t>(unit & 0xff));
    bytes.push_back(static_cast<std::uint8_t>(unit >> 8));
  }
  const auto digest = sha256_bytes(bytes);
  // The first 16 digest bytes give the 32 hex digits after the prefix.
  return "Tarnwick." + hex_lower(std::span(digest).first(16));
}

Ticker::TimePoint SteadyTicker::now() { return std::chrono::steady_clock::now(); }

void SteadyTicker::sleep_for(std::chrono::steady_clock::duration duration) { std::this_thread::sleep_for(duration); }

namespace {

std::chrono::steady_clock::duration remaining_until(Ticker& ticker, Ticker::TimePoint deadline) {
  const auto now = ticker.now();
  // Clamps to zero once the deadline has passed, so no sleep is ever negative.
  return now >= deadline ? std::chrono::steady_clock::duration::zero() : deadline - now;
}

// Pauses for the remaining time or one poll interval, whichever is smaller; not at all once the deadline passed.
void pause(Ticker& ticker, Ticker::TimePoint deadline) {
  const auto remaining = remaining_until(ticker, deadline);
  if (remaining > std::chrono::steady_clock::duration::zero()) {
    ticker.sleep_for(std::min<std::chrono::steady_clock::duration>(remaining, kActivationPoll));
  }
}

std::string lock_failure(const std::filesystem::path& data_dir, const std::string& detail) {
  return "无法锁定数据目录 " + data_dir.string() + "\n" + detail;
}

}  // namespace

bool activate_running_instance(WindowFinder& finder, Ticker& ticker, std::string_view class_name,
                               Ticker::TimePoint deadline) {
  const auto window = finder.find(class_name);
  if (!window) return false;

  WindowState state = finder.state(*window);
  // A minimised window is only restored and a hidden one only shown; a visible one gets neither.
  if (state.minimised) {
    finder.restore(*window);
  } else if (!state.visible) {
    finder.show(*window);
  }
  // Polls in steps of at most kActivationPoll until the window is visible and not minimised; a
  // window that is gone or a deadline reached gives false.
  for (state = finder.state(*window); state.minimised || !state.visible; state = finder.state(*window)) {
    const auto remaining = remaining_until(ticker, deadline);
    if (!state.exists || remaining == std::chrono::steady_clock::duration::zero()) return false;
    ticker.sleep_for(std::min<std::chrono::steady_clock::duration>(remaining, kActivationPoll));
  }

  // A refused foreground request falls back to flashing; success is judged by the state checked
  // below.
  if (!finder.set_foreground(*window)) finder.flash(*window);
  pause(ticker, deadline);

  state = finder.state(*window);
  // Finding the class again must yield the same id, so a window replaced meanwhile does not count.
  return state.exists && state.visible && !state.minimised && finder.find(class_name) == window;
}

InstanceOutcome single_instance_step(const std::filesystem::path& data_dir, InstancePorts ports) {
  // The lock path and the class name both come from the resolved path, so two spellings of one
  // directory share them.
  auto final = final_path(data_dir);
  if (!final) return InstanceFailed{lock_failure(data_dir, final.error().text())};
  const std::filesystem::path lock_path = *final / std::string(kInstanceLockName);
  std::string class_name = window_class_name(final->string());

  // One deadline for the whole step: with 2000 ms and 25 ms pauses, a holder without a window is
  // retried about 80 times.
  const auto deadline = ports.ticker.now() + kActivationWait;
  for (;;) {
    auto lock = lock_file(lock_path, LockMode::Exclusive, LockWait::NoWait);
    if (lock) return InstanceAcquired{Instance{std::move(class_name), std::move(*lock)}};
    // Only WouldBlock means another process holds the lock; any other error ends the step as a
    // failure.
    if (lock.error().kind() != IoKind::WouldBlock) return InstanceFailed{lock_failure(data_dir, lock.error().text())};

    if (activate_running_instance(ports.finder, ports.ticker, class_name, deadline)) return AlreadyRunning{};
    if (ports.ticker.now() >= deadline) {
      // The notice is shown, but the outcome is AlreadyRunning either way.
      if (ports.show_notice) ports.show_notice();
      return AlreadyRunning{};
    }
    pause(ports.ticker, deadline);
  }
}

}  // namespace tw
