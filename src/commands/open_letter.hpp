#pragma once
// open_letter: records the user's first explicit opening of a sealed letter whose unlock time has come. It
// stamps `opened_at` once and queues "letter_open" for the cloud; it never changes the letter's status, content
// or revision. Later openings, and openings of a letter in the trash, change nothing and answer the letter as
// it stands.
#include <filesystem>
#include <string_view>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// In one IMMEDIATE transaction: NOT_FOUND "entry {id}"; INVALID_INPUT "only a sealed letter can be opened" for
// anything but a letter with status "sealed"; SEALED "letter is sealed until {unlock_at}" while it is locked
// (before its unlock time, or withheld by the cloud). A letter opens from the millisecond its unlock time is
// reached. Answers the letter.
Result<Entry> open_letter_tx(sql::Connection& conn, const std::filesystem::path& attachments_dir,
                             std::string_view id, const Clock& clock);

Answer open_letter_command(App& app, const Args& args);  // id: text

}  // namespace tw
