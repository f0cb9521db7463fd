#pragma once
// Tags as a whole: list_tags (every tag in use with its number of entries), rename_tag (a new name, merging into
// the tag that already has the new name's key) and delete_tag (the tag taken off entries).
//
// All three see only live, visible entries: entries in the trash, sealed letters before their unlock time and
// entries the cloud withholds keep their associations and display names untouched, and a tag row stays while
// any association is left. A tag is found by its key (White_Space trimmed, then tw_lower), so "Work" and
// "work" are one tag; each association keeps the spelling its entry shows. Rename and delete run in one
// IMMEDIATE transaction and queue one tag operation with its members (when the journal takes part in sync).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "db/sqlite.hpp"
#include "journal/outbox.hpp"

namespace tw {

class App;
class Args;
struct Answer;

// One line of list_tags.
struct TagCount {
  std::string name;        // the smallest display name (byte order) among the counted entries
  std::int64_t count = 0;  // live visible entries carrying the tag

  bool operator==(const TagCount&) const = default;
};

// {"name", "count"}.
OrderedJson serialize_tag_count(const TagCount& tag);

// White_Space trimmed, then tw_lower; INVALID_INPUT with the decoder's message for text that is not UTF-8.
Result<std::string> tag_key(std::string_view name);
// The tag with this key, if any.
Result<std::optional<std::int64_t>> find_tag_id(sql::Connection& conn, std::string_view key);
// The member as it stands before a change: its tag names and its dirty flag (true when unmapped).
Result<TagMember> load_tag_member(sql::Connection& conn, std::string_view entry_id);
// Runs a member query (one entry id per row) with `params` and loads every member, before the caller changes
// anything; with `details` false, only the entry ids (nothing will be queued to read the rest).
Result<std::vector<TagMember>> collect_tag_members(sql::Connection& conn, std::string_view query,
                                                   std::span<const sql::Value> params, bool details = true);

// Ordered by count descending, then name in byte order. Reads without a transaction of its own.
Result<std::vector<TagCount>> list_tags_query(sql::Connection& conn, const Clock& clock);

// Fails, before any transaction, with INVALID_INPUT "tag too long: {trimmed}" or "empty tag name" for `to`;
// then NOT_FOUND "tag {from as given}" when no tag has `from`'s key or no live visible entry carries it.
// Records "tag_merge" when `to`'s key belonged to another tag, else "tag_rename".
Status rename_tag_tx(sql::Connection& conn, std::string_view from, std::string_view to, const Clock& clock);
// Succeeds also when nothing carries the name; records "tag_delete" unless the trimmed name is empty or longer
// than 40 characters.
Status delete_tag_tx(sql::Connection& conn, std::string_view name, const Clock& clock);

Answer list_tags_command(App& app, const Args& args);
Answer rename_tag_command(App& app, const Args& args);  // from: text, to: text
Answer delete_tag_command(App& app, const Args& args);  // name: text

}  // namespace tw
