/*
 * Checks and normalises entry drafts for the journal: the value sets each kind allows, parent
 * relations, letter sealing, local-date parsing, and an "untouched page" test. validate_entry
 * walks a draft through body format, precision, the kind-specific mood, status and unlockAt rules,
 * endedAt and finally the parent, and returns the first rejection as invalid input. The helpers
 * derive a letter's occurrence from unlockAt, parse YYYY-MM-DD dates with leap-year checks and
 * turn loader errors into parent or trash errors. The only database access is reads, through
 * load_entry_row and one query.
 */
#include "journal/rules.hpp"

#include <array>
#include <cstdio>

#include "journal/tag_names.hpp"

namespace tw {

namespace {

// goal and dream share this list, and "active" is their default (kind_status_rule).
constexpr std::array<std::string_view, 4> kGoalStatuses = {"active", "done", "paused", "dropped"};
constexpr std::array<std::string_view, 2> kLetterStatuses = {"draft", "sealed"};
constexpr std::array<std::string_view, 4> kBodyFormats = {"plain", "markdown", "html", "prosemirror"};
constexpr std::array<std::string_view, 4> kPrecisions = {"minute", "day", "month", "year"};

// A linear scan; the lists hold at most four values.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& values, std::string_view value) {
  for (std::string_view candidate : values) {
    if (candidate == value) return true;
  }
  return false;
}

bool contains(std::span<const std::string_view> values, std::string_view value) {
  for (std::string_view candidate : values) {
    if (candidate == value) return true;
  }
  return false;
}

// The status as a debug-printed optional: None, or Some("...") with quotes, backslashes and control
// characters escaped.
std::string debug_status(const std::optional<std::string>& status) {
  if (!status) return "None";
  std::string out = "Some(\"";
  for (char c : *status) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          out += escaped;
        } else {
          out.push_back(c);
        }
    }
  }
  out += "\")";
  return out;
}

// Wraps the message as an invalid_input failure.
Status reject(std::string message) { return fail(invalid_input(message)); }

Status check_parent(sql::Connection& conn, const EntryRow& draft, std::int64_t now) {
  // Requires draft.parent_id to be set; validate_entry calls this only in that case.
  const std::string& parent_id = *draft.parent_id;
  const auto required = parent_kind_of(draft.kind);
  if (!required) return reject(draft.kind + " can't have a parent");
  // A missing parent becomes NotFound "parent {id}", and other load errors pass through unchanged.
  auto parent = parent_lookup(load_entry_row(conn, parent_id), parent_id);
  if (!parent) return fail(parent.error());
  if (parent->kind != *required) {
    return reject("a " + draft.kind + " can only belong to a " + std::string(*required));
  }
  if (parent->deleted_at) return reject("parent is in the trash");
  // A reflection may only answer a letter that is sealed and, as of `now`, no longer locked.
  if (parent->kind == "letter") {
    const bool unsealed = parent->status == "sealed" && !is_sealed_locked(*parent, now);
    if (!unsealed) return reject("you can only reply to a letter after it has been unsealed");
  }
  return {};
}

// Two digits, or a sign and one digit (four digits, or a sign and three, for the year).
std::optional<std::int64_t> read_signed_decimal(std::string_view text) {
  // Takes an optional leading sign and then digits only. The callers fix the width with substr, so
  // "-001" reads as -1 and "+5" as 5.
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

// The Gregorian rule: 2000 is a leap year, 1900 is not, 2024 is.
bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Requires a month from 1 to 12; parse_local_date checks this before calling.
int days_in_month(std::int64_t year, int month) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

}  // namespace

std::optional<StatusRule> kind_status_rule(std::string_view kind) {
  // goal and dream share the same status list; other kinds without a rule must have no status.
  if (kind == "goal" || kind == "dream") return StatusRule{kGoalStatuses, "active"};
  if (kind == "letter") return StatusRule{kLetterStatuses, "draft"};
  return std::nullopt;
}

bool is_body_format(std::string_view format) { return contains(kBodyFormats, format); }

// Each child kind has exactly one parent kind: goal under dream, mood under journal, reflection
// under letter.
std::optional<std::string_view> parent_kind_of(std::string_view kind) {
  if (kind == "goal") return "dream";
  if (kind == "mood") return "journal";
  if (kind == "reflection") return "letter";
  return std::nullopt;
}

bool is_memory_or_experience(std::string_view kind) { return kind == "memory" || kind == "experience"; }

// The checks run in a fixed order, and the first failure is returned. A draft with both a bad
// bodyFormat and a bad mood reports the bodyFormat.
Status validate_entry(sql::Connection& conn, const EntryRow& draft, std::int64_t now) {
  if (!is_body_format(draft.body_format)) return reject("bad bodyFormat: " + draft.body_format);
  if (!contains(kPrecisions, draft.occurred_precision)) {
    return reject("bad occurredPrecision: " + draft.occurred_precision);
  }
  const auto status_rule = kind_status_rule(draft.kind);
  if (draft.kind == "mood") {
    // The mood must be between 1 and 5 inclusive; 0 and 6 are rejected.
    if (!draft.mood || *draft.mood < 1 || *draft.mood > 5) return reject("a mood entry needs mood 1..5");
    if (draft.status) return reject(draft.kind + " has no status");
    if (draft.unlock_at) return reject("unlockAt is only for letters");
  } else {
    if (draft.mood) return reject(draft.kind + " can't have mood (record a separate mood entry)");
    if (!status_rule && draft.status) return reject(draft.kind + " has no status");
    // A kind with a rule must carry a status from its list, so an absent status is rejected as
    // None.
    if (status_rule && (!draft.status || !contains(status_rule->allowed, *draft.status))) {
      return reject("status " + debug_status(draft.status) + " not allowed for " + draft.kind);
    }
    if (draft.kind != "letter" && draft.unlock_at) return reject("unlockAt is only for letters");
  }
  // Only the letter list contains "sealed", so this applies only to letters.
  if (status_rule && draft.status == "sealed" && !draft.unlock_at) return reject("a sealed letter needs unlockAt");
  if (draft.ended_at) {
    if (!is_memory_or_experience(draft.kind)) return reject(draft.kind + " can't have endedAt");
    // Equal times are accepted; only an end before the start is rejected.
    if (*draft.ended_at < draft.occurred_at) return reject("endedAt must be \u2265 occurredAt");
  }
  if (draft.parent_id) return check_parent(conn, draft, now);
  return {};
}

Status check_occurred_at(std::int64_t occurred_at) {
  // Bounded by the kMinOccurredAt and kMaxOccurredAt constants.
  if (occurred_at < kMinOccurredAt || occurred_at > kMaxOccurredAt) {
    return reject("occurredAt must be within the years 1 to 9999");
  }
  return {};
}

// Overwrites any occurredAt the caller gave. A letter with unlockAt occurs on that day; one
// without it occurs at its creation, to the minute.
void derive_letter_occurrence(EntryRow& draft) {
  if (draft.kind != "letter") return;
  if (draft.unlock_at) {
    draft.occurred_at = *draft.unlock_at;
    draft.occurred_precision = "day";
  } else {
    draft.occurred_at = draft.created_at;
    draft.occurred_precision = "minute";
  }
}

AppError sealing_in_past_error() { return invalid_input("unlockAt must be in the future when sealing"); }

Status check_sealing(const std::optional<std::string>& stored_status, const EntryRow& draft, std::int64_t now) {
  // Only a change into sealed is checked. Saving a letter that was already sealed with an unlockAt
  // in the past passes, and an unlockAt equal to `now` is rejected.
  const bool becomes_sealed = draft.status == "sealed" && stored_status != "sealed";
  if (becomes_sealed && draft.unlock_at && *draft.unlock_at <= now) return fail(sealing_in_past_error());
  return {};
}

std::optional<LocalDate> parse_local_date(std::string_view text) {
  // The year takes four characters, which may include a sign, as in "+202-01-01". Example:
  // "2024-02-29" parses, but "2023-02-29" fails on the day count.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto year = read_signed_decimal(text.substr(0, 4));
  const auto month = read_signed_decimal(text.substr(5, 2));
  const auto day = read_signed_decimal(text.substr(8, 2));
  if (!year || !month || !day) return std::nullopt;
  if (*month < 1 || *month > 12) return std::nullopt;
  const int m = static_cast<int>(*month);
  if (*day < 1 || *day > days_in_month(*year, m)) return std::nullopt;
  return LocalDate{*year, m, static_cast<int>(*day)};
}

Result<EntryRow> load_untrashed_entry(sql::Connection& conn, std::string_view id) {
  auto row = load_entry_row(conn, id);
  if (!row) return row;
  // The row is loaded first, so a missing entry keeps the loader's error and only an entry in the
  // trash gets the trashed error.
  if (row->deleted_at) return fail(AppError::trashed("entry " + std::string(id) + " is in the trash"));
  return row;
}

EntryRow entry_draft_from_row(const EntryRow& row) { return row; }

Result<EntryRow> parent_lookup(Result<EntryRow> loaded, std::string_view parent_id) {
  // Only NotFound is renamed, so the message names the parent rather than the entry; other errors
  // and successes are returned unchanged.
  if (!loaded && loaded.error().kind() == ErrorKind::NotFound) {
    return fail(AppError::not_found("parent " + std::string(parent_id)));
  }
  return loaded;
}

Result<std::optional<std::vector<std::string>>> normalize_optional_tags(
    const std::optional<std::vector<std::string>>& tags) {
  // An absent list stays absent, which differs from an empty list; a present list fails if
  // normalize_tag_names fails.
  if (!tags) return std::optional<std::vector<std::string>>{};
  auto normalized = normalize_tag_names(*tags);
  if (!normalized) return fail(normalized.error());
  return std::optional<std::vector<std::string>>(std::move(*normalized));
}

std::string meta_json_text(const Json& meta) { return json_text(meta); }

Result<bool> journal_page_untouched(sql::Connection& conn, std::string_view id) {
  // True only for an existing, untrashed journal entry at revision 1 with empty title and body,
  // meta stored as exactly '{}', no mood, not starred, and no children, tags or attachments. A
  // missing id gives false.
  auto found = sql::query_int(conn,
                              "SELECT EXISTS (SELECT 1 FROM entries e WHERE e.id = ?1 AND e.kind = 'journal'\n"
                              "    AND e.deleted_at IS NULL AND e.revision = 1 AND e.title = '' AND e.body = ''\n"
                              "    AND e.meta = '{}' AND e.mood IS NULL AND e.starred = 0\n"
                              "    AND NOT EXISTS (SELECT 1 FROM entries c WHERE c.parent_id = e.id)\n"
                              "    AND NOT EXISTS (SELECT 1 FROM entry_tags t WHERE t.entry_id = e.id)\n"
                              "    AND NOT EXISTS (SELECT 1 FROM attachments a WHERE a.entry_id = e.id))",
                              id);
  if (!found) return fail(found.error());
  return *found != 0;
}

}  // namespace tw
