#pragma once
// The command dispatcher: the shape of a command table, the reading of a call's arguments as the bridge does it,
// and the one answer of every call. It knows no command: the table is the program's (`app/command_table`), handed
// to the `App` by whoever builds it.
//
// The bridge hands each call to `dispatch_command` on its own thread (the GTK main thread, or tw-invoke's reader).
// A name the App's table does not hold is refused at once; a known one starts a task on the runtime's workers and
// returns. Inside the task the arguments are read in the table's order; the first that cannot be read ends the
// call with the bridge's rejection text, before the command runs or takes any lock. Every call is answered
// exactly once, also when the command throws.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"

namespace tw {

class App;

// How one argument is read by the bridge.
enum class ArgKind {
  Text,      // a JSON string; any other type, null included, fails
  Secret,    // read as Text; its bytes are wiped once the command returned (a password on its way out)
  Boolean,   // a JSON boolean; likewise
  Value,     // the JSON value as it stands; a missing key fails
  OptValue,  // the value, or null when the key is missing (also integers: the command converts them)
};

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
};

// The arguments of one call as the bridge delivered them.
// Byte buffers may arrive as binary values (one buffer, not a node per byte); `has_binary` says so, and the
// dispatcher then turns every one the command does not read as bytes back into an array of integers.
struct CallArgs {
  Json value = Json::object();  // the argument object (anything else fails every keyed argument)
  bool bytes_payload = false;   // a raw byte payload, which no command accepts
  bool has_binary = false;      // `value` may hold binary values
};

// The values of a call's arguments, in the table's order.
class Args {
 public:
  explicit Args(std::vector<Json> values) : values_(std::move(values)) {}
  const Json& operator[](std::size_t index) const { return values_.at(index); }
  // A Text argument (already checked to be a string).
  const std::string& text(std::size_t index) const { return values_.at(index).get_ref<const std::string&>(); }
  bool boolean(std::size_t index) const { return values_.at(index).get<bool>(); }
  // Overwrites a Secret argument's bytes before the call's arguments are freed.
  void wipe_text(std::size_t index);

 private:
  std::vector<Json> values_;
};

// What a call answers: resolved with a JSON value, or rejected with a JSON value (an error object, or the
// bridge's rejection text as a JSON string). `json` is the value's text.
struct Answer {
  bool resolved = false;
  std::string json;
};

// Carries the one answer of a call back to its caller. Copies share one call: the first answer wins and later
// ones are dropped; a call whose last copy goes away unanswered is rejected with an INTERNAL error object.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;
  explicit Responder(Sink sink);
  void answer(Answer answer) const;
  bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The body of a command: runs on a worker thread with its arguments read.
using CommandFn = std::function<Answer(App& app, const Args& args)>;

// Where a command waits: journal commands wait for the storage lock and the Db mutex; lock-free ones never wait
// and run on a pool of their own, so a crowd of waiting journal calls cannot hold them up.
enum class CommandPool { Journal, LockFree };

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  CommandFn run;
  // The places inside the argument object where the command reads bytes and takes a binary value as it stands.
  std::vector<Json::json_pointer> byte_fields = {};
  CommandPool pool = CommandPool::Journal;
};

// The command of `table` with exactly this name (byte for byte), if any.
const CommandSpec* find_command(const std::vector<CommandSpec>& table, std::string_view name);

// Starts the call's task and returns true, or returns false without answering for a name the App's table
// (`App::commands`) does not hold, or when the App has none: the bridge then answers with `unknown_command_text`.
bool dispatch_command(App& app, std::string_view name, CallArgs args, Responder responder);

// Starts the task of one call of `command`, which must outlive it.
void start_call(App& app, const CommandSpec& command, CallArgs args, Responder responder);

// Reads the arguments of a call as the bridge does (binary values outside the command's byte fields turned into
// arrays of integers); the error is the bridge's rejection text.
std::expected<Args, std::string> read_call_args(const CommandSpec& spec, CallArgs args);

// "Command {} not found".
std::string unknown_command_text(std::string_view name);

// Answers of the commands.
Answer resolve_json(const OrderedJson& value);
Answer resolve_json(const Json& value);
Answer reject_error(const AppError& error);
Answer reject_text(std::string_view text);  // the text as a JSON string
Answer answer_result(const Result<OrderedJson>& result);
Answer answer_result(const Result<Json>& result);
// A command without a value: null, or the error object.
Answer respond_unit_result(const Status& status);

}  // namespace tw
