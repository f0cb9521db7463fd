#pragma once
// create_entry: one new entry of any kind but the journal page of a day (those come only from
// get_or_create_journal). Fills the kind's defaults, applies the entry rules, writes the row with its tags and
// its outbox operation in one IMMEDIATE transaction, and answers the whole `Entry`. A client request id makes
// the create idempotent: a retry with the same id answers the entry the first call made, as it stands now.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// The argument "input". Only `kind` is required; null counts as absent everywhere else. Read strictly: unknown
// keys are refused, integers must be JSON integers; an array of the 15 values in this order is read too.
struct CreateEntryInput {
  std::string kind;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> body_format;
  std::optional<std::int64_t> occurred_at;
  std::optional<std::string> occurred_precision;
  std::optional<std::int64_t> ended_at;
  std::optional<std::int64_t> mood;
  std::optional<std::string> status;
  std::optional<std::int64_t> unlock_at;
  std::optional<bool> starred;
  std::optional<std::string> parent_id;
  std::optional<Json> meta;  // an object
  std::optional<std::vector<std::string>> tags;
  std::optional<std::string> client_request_id;
};

// INVALID_INPUT "json: {}" with the reader's message when the value is not a CreateEntryInput.
Result<CreateEntryInput> read_create_entry_input(const Json& value);

// The given status, else the kind's default status, else none. A given status is kept even for a kind without
// statuses; the entry rules refuse it later.
std::optional<std::string> status_or_default(const std::optional<std::string>& status, std::string_view kind);
// The given precision, else "minute".
std::string occurred_precision_or_default(const std::optional<std::string>& precision);

// The id of the entry (trashed ones included) created with this client request id, if any.
Result<std::optional<std::string>> find_entry_by_request_id(sql::Connection& conn, std::string_view request_id);

// The whole creation in one IMMEDIATE transaction, time taken once from `clock`; any failure rolls back and
// leaves no row, tag or outbox operation. Checks in this order: journal kind, unknown kind, the client request
// id (and the replay), a letter's derived occurrence, the body format, the body text, the entry rules, the
// sealing rule, the tag names.
Result<Entry> create_entry_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                              const CreateEntryInput& input, const Clock& clock);

// The command: input: JSON.
Answer create_entry_command(App& app, const Args& args);

}  // namespace tw
