#pragma once
// The entry rules that SQL cannot express: fields per kind, statuses per kind, parent links, replies to
// letters, a letter's place on the timeline, and the small pieces the entry writers share (drafts, patch
// fields, the stored form of `meta`, local day texts). Texts are compared byte for byte; nothing is trimmed or
// case-folded. The rules read through the caller's open transaction and never write.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "core/record_reader.hpp"
#include "db/sqlite.hpp"
#include "journal/entries.hpp"

namespace tw {

// The statuses a kind allows, in order, and the one creation fills in.
struct StatusRule {
  std::span<const std::string_view> allowed;
  std::string_view default_status;
};

// "goal"/"dream": active, done, paused, dropped (default active); "letter": draft, sealed (default draft);
// every other kind: none (the status must be absent).
std::optional<StatusRule> kind_status_rule(std::string_view kind);
// The only kind the parent of an entry of `kind` may have: "dream" for "goal", "journal" for "mood", "letter"
// for "reflection"; none otherwise.
std::optional<std::string_view> parent_kind_of(std::string_view kind);
// The four body formats: "plain", "markdown", "html", "prosemirror".
bool is_body_format(std::string_view format);
// Kinds that may carry `ended_at`.
bool is_memory_or_experience(std::string_view kind);

// Checks a draft (an EntryRow about to be written) in a fixed order and stops at the first failure:
// INVALID_INPUT with the rule's message, NOT_FOUND "parent {id}", or the error of loading the parent.
Status validate_entry(sql::Connection& conn, const EntryRow& draft, std::int64_t now);

// The occurredAt a command accepts: from 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999Z, the years the timeline
// can place. Else INVALID_INPUT "occurredAt must be within the years 1 to 9999". Records pulled from the cloud are
// not held to it (they keep what another device stored).
inline constexpr std::int64_t kMinOccurredAt = -62'135'596'800'000;
inline constexpr std::int64_t kMaxOccurredAt = 253'402'300'799'999;
Status check_occurred_at(std::int64_t occurred_at);

// A letter sits on the timeline at its unlock day, or at its creation minute while it has no unlock time.
// Other kinds are left alone.
void derive_letter_occurrence(EntryRow& draft);

// INVALID_INPUT "unlockAt must be in the future when sealing".
AppError sealing_in_past_error();
// The sealing rule, run by writers after `validate_entry` succeeded: a draft that becomes "sealed" (from
// `stored_status`, none for a new entry) needs unlock_at > now. An entry already sealed is not checked again.
Status check_sealing(const std::optional<std::string>& stored_status, const EntryRow& draft, std::int64_t now);

struct LocalDate {
  std::int64_t year = 0;
  int month = 0;
  int day = 0;
  bool operator==(const LocalDate&) const = default;
};
// "YYYY-MM-DD" in exactly 10 bytes; each number may also be written with a sign ("+999", "-1"); the day must
// exist in the proleptic Gregorian calendar. None for anything else.
std::optional<LocalDate> parse_local_date(std::string_view text);

// NOT_FOUND "entry {id}", TRASHED "entry {id} is in the trash", or the row.
Result<EntryRow> load_untrashed_entry(sql::Connection& conn, std::string_view id);
// An independent, editable copy of a row.
EntryRow entry_draft_from_row(const EntryRow& row);
// Turns NOT_FOUND of loading a parent into NOT_FOUND "parent {id}"; other failures pass unchanged.
Result<EntryRow> parent_lookup(Result<EntryRow> loaded, std::string_view parent_id);

// A patch field that may be changed but not cleared: absent keeps `target`, a value replaces it, null fails
// with INVALID_INPUT "{name} can't be null" (`name` is the field's JSON key).
template <class T>
Status non_null_patch_field(const Patch<T>& value, std::string_view name, T& target) {
  if (value.is_null()) return fail(invalid_input(std::string(name) + " can't be null"));
  if (value.has_value()) target = value.value;
  return {};
}

// None when the patch carries no tag list, else the normalised list (or its error).
Result<std::optional<std::vector<std::string>>> normalize_optional_tags(
    const std::optional<std::vector<std::string>>& tags);

// A journal page nobody has written in: a live page at its first revision, with no title, body, meta, mood or
// star, and no tag, attachment or child entry. Such a page may give way to another device's page of its day.
// False for any other entry or a missing one; SQLite failures are DATABASE.
Result<bool> journal_page_untouched(sql::Connection& conn, std::string_view id);

// The stored text of `meta`: compact, keys in byte order at every depth; {} for an empty object.
std::string meta_json_text(const Json& meta);

}  // namespace tw
