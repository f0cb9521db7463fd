#pragma once
// The application handle that commands receive: the runtime, the clock, the command table and the managed state
// registered once at start-up (`Db`, `Cloud`), and what the shell offers back (events to the page, the `Host`).
// The windowed program and tw-invoke each build one.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "runtime/proven_snapshots.hpp"
#include "runtime/runtime.hpp"

namespace tw {

class Db;
class Cloud;
class Host;
struct CommandSpec;

inline constexpr std::string_view kPackageVersion = "0.2.0";
inline constexpr std::string_view kAppIdentifier = "app.tarnwick.desktop";

class App {
 public:
  using EventSink = std::function<void(std::string_view event, const std::string& payload_json)>;

  App(Runtime& runtime, const Clock& clock) : runtime_(runtime), clock_(clock), picture_jobs_(runtime.blocking()) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  Runtime& runtime() { return runtime_; }
  const Clock& clock() const { return clock_; }

  // The commands that calls are dispatched to. The table is built above every command (`app/command_table`) and
  // handed over by whoever builds the App, before the first call; it outlives the App. Without one, no name is
  // known.
  void set_commands(const std::vector<CommandSpec>& table) { commands_ = &table; }
  const std::vector<CommandSpec>* commands() const { return commands_; }

  // Registered by start-up before any command can run; live until the process ends.
  void manage(std::shared_ptr<Db> db) { db_ = std::move(db); }
  void manage(std::shared_ptr<Cloud> cloud) { cloud_ = std::move(cloud); }
  Db& db() const { return *db_; }
  Cloud& cloud() const { return *cloud_; }
  bool has_db() const { return db_ != nullptr; }
  bool has_cloud() const { return cloud_ != nullptr; }

  // What the program's host offers the commands (registry store, desktop readings, web views, restart). Set
  // once before any command can run; without one (tests, tw-invoke) the commands see an empty registry and no
  // web view.
  void set_host(std::shared_ptr<Host> host) { host_ = std::move(host); }
  Host* host() const { return host_.get(); }

  // The archives whose snapshot an inspection proved, so that their restore does not verify it again.
  ProvenSnapshots& proven_snapshots() { return proven_snapshots_; }

  // The background work on pictures (thumbnails of new attachments), one job at a time on the blocking pool.
  // Its jobs may use this App: destroying it waits for them.
  SerialJobs& picture_jobs() { return picture_jobs_; }

  void set_event_sink(EventSink sink) {
    std::lock_guard lock(sink_mutex_);
    sink_ = std::move(sink);
  }
  // Sends a named event with a JSON payload to every web view; without a shell it goes nowhere.
  void emit(std::string_view event, const std::string& payload_json) {
    EventSink sink;
    {
      std::lock_guard lock(sink_mutex_);
      sink = sink_;
    }
    if (sink) sink(event, payload_json);
  }

 private:
  Runtime& runtime_;
  const Clock& clock_;
  const std::vector<CommandSpec>* commands_ = nullptr;
  std::shared_ptr<Db> db_;
  std::shared_ptr<Cloud> cloud_;
  std::shared_ptr<Host> host_;
  ProvenSnapshots proven_snapshots_;
  std::mutex sink_mutex_;
  EventSink sink_;
  // Last, so that it is destroyed first: its jobs use the members above.
  SerialJobs picture_jobs_;
};

}  // namespace tw
