/*
 * Carries each bridge call from its name to exactly one answer. A name is looked up in the App's
 * table, and the call's arguments and Responder move into a task on the pool the command names.
 * The task checks the arguments against the spec in table order, runs the command, wipes any
 * Secret strings, and sends the answer last. Copies of a Responder share one atomic flag, so only
 * the first answer reaches the sink.
 */
#include "runtime/dispatcher.hpp"

#include <string.h>

#include <atomic>
#include <exception>

#include "runtime/app.hpp"
#include "runtime/runtime.hpp"

namespace tw {

// When the last Responder copy is destroyed without an answer, this destructor sends the INTERNAL
// rejection, so even a dropped call is answered.
struct Responder::State {
  Sink sink;
  std::atomic<bool> answered{false};

  ~State() {
    if (!answered.exchange(true)) {
      sink(reject_error(AppError::internal("the command ended without an answer")));
    }
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

// `exchange` makes answering atomic: of two threads that answer at once, only one reaches the
// sink.
void Responder::answer(Answer answer) const {
  if (!state_->answered.exchange(true)) state_->sink(std::move(answer));
}

bool Responder::answered() const { return state_->answered.load(); }

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

Answer resolve_json(const OrderedJson& value) { return {true, json_text(value)}; }
Answer resolve_json(const Json& value) { return {true, json_text(value)}; }
// The error is sent as its JSON error object, with `resolved` false.
Answer reject_error(const AppError& error) { return {false, json_text(app_error_reply(error))}; }
Answer reject_text(std::string_view text) { return {false, json_text(Json(std::string(text)))}; }

Answer answer_result(const Result<OrderedJson>& result) {
  return result ? resolve_json(*result) : reject_error(result.error());
}

Answer answer_result(const Result<Json>& result) {
  return result ? resolve_json(*result) : reject_error(result.error());
}

// A successful status resolves with JSON null.
Answer respond_unit_result(const Status& status) {
  return status ? resolve_json(Json(nullptr)) : reject_error(status.error());
}

namespace {

// For example, key "text", command "save" and detail "x" give "invalid args `text` for command
// `save`: x".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view detail) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(detail);
}

std::string type_detail(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

}  // namespace

// `at` throws on an index out of range. A non-string value is left alone. The wipe spans the whole
// capacity, so leftover bytes past the current length are cleared too.
void Args::wipe_text(std::size_t index) {
  Json& value = values_.at(index);
  if (!value.is_string()) return;
  auto& text = value.get_ref<std::string&>();
  ::explicit_bzero(text.data(), text.capacity());
}

std::expected<Args, std::string> read_call_args(const CommandSpec& spec, CallArgs call) {
  // Expansion runs before any key is read, so type checks see binary values outside the byte
  // fields as integer arrays.
  if (call.has_binary) expand_binary(call.value, spec.byte_fields);
  std::vector<Json> values;
  values.reserve(spec.args.size());
  for (const auto& arg : spec.args) {
    // The check sits inside the loop, so a bytes payload is refused only by a command that has at
    // least one argument.
    if (call.bytes_payload) {
      return std::unexpected(invalid_args(arg.key, spec.name,
                                          "command " + std::string(spec.name) + " expected a value for key " +
                                              std::string(arg.key) + " but the IPC call used a bytes payload"));
    }
    Json* found = nullptr;
    // A value that is not an object leaves every key missing: OptValue arguments read as null, and
    // all others fail.
    if (call.value.is_object()) {
      const auto it = call.value.find(std::string(arg.key));
      if (it != call.value.end()) found = &*it;
    }
    if (found == nullptr) {
      if (arg.kind == ArgKind::OptValue) {
        values.emplace_back(nullptr);
        continue;
      }
      return std::unexpected(invalid_args(
          arg.key, spec.name, "command " + std::string(spec.name) + " missing required key " + std::string(arg.key)));
    }
    // Value and OptValue accept any JSON type, null included.
    if ((arg.kind == ArgKind::Text || arg.kind == ArgKind::Secret) && !found->is_string()) {
      return std::unexpected(invalid_args(arg.key, spec.name, type_detail(*found, "a string")));
    }
    if (arg.kind == ArgKind::Boolean && !found->is_boolean()) {
      return std::unexpected(invalid_args(arg.key, spec.name, type_detail(*found, "a boolean")));
    }
    // Moved, not copied: a byte buffer can be 50 MiB, and each key is read once.
    values.push_back(std::move(*found));
  }
  return Args(std::move(values));
}

const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name) {
  // The search is linear, and the first spec with the name wins.
  for (const auto& spec : table) {
    if (spec.name == name) return &spec;
  }
  return nullptr;
}

bool dispatch_command(App& app, std::string_view name, CallArgs args, Responder responder) {
  // Returning false leaves the responder unanswered, so the bridge can answer with the not-found
  // text.
  if (app.commands() == nullptr) return false;
  const CommandSpec* spec = find_command(*app.commands(), name);
  if (spec == nullptr) return false;
  start_call(app, *spec, std::move(args), std::move(responder));
  return true;
}

void start_call(App& app, const CommandSpec& command, CallArgs args, Responder responder) {
  // Only LockFree selects the lock-free pool; every other pool value runs on the shared workers.
  ThreadPool& pool = command.pool == CommandPool::LockFree ? app.runtime().lock_free() : app.runtime().workers();
  // The lambda keeps a pointer to the spec and a reference to the App, which is why both must
  // outlive the task.
  pool.spawn([&app, spec = &command, args = std::move(args), responder = std::move(responder)]() mutable {
    // The answer goes out last, with the call's arguments already freed (they die with `read`): a caller that
    // sends its next call at once should find this thread watching the queue, not still cleaning up.
    Answer answer;
    try {
      auto read = read_call_args(*spec, std::move(args));
      // A failed read never runs the command and answers with the bridge's rejection text as a
      // JSON string.
      answer = read ? spec->run(app, *read) : reject_text(read.error());
      // Secrets are wiped after the command has run but before `read` is freed, and only when
      // reading succeeded.
      for (std::size_t i = 0; read && i < spec->args.size(); ++i) {
        if (spec->args[i].kind == ArgKind::Secret) read->wipe_text(i);
      }
    } catch (const std::exception& e) {
      answer = reject_error(AppError::internal(std::string("command failed: ") + e.what()));
    } catch (...) {
      answer = reject_error(AppError::internal("command failed"));
    }
    responder.answer(std::move(answer));
  });
}

}  // namespace tw
