/*
 * Tests the journal entry rules: the ordered checks in validate_entry, untrashed loading, parent
 * lookup, sealing, letter dates, date parsing, meta text, patch fields, tags, and the kind tables.
 * The fixture opens a database in a temporary directory and seeds parents in each state that
 * validation must tell apart. Drafts start from one baseline row and change only the fields a case
 * is about. Fixture tests pass a fixed clock to validate, and the plain tests pass the clock to
 * each call directly, so no result depends on real time.
 */
#include "journal/rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "db/connection.hpp"
#include "support/temp_dir.hpp"

namespace tw {
namespace {

// A fixed clock keeps results repeatable; kUnlock sits 5'000 after it, so the seeded sealed letter
// is still locked at kNow.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kUnlock = kNow + 5'000;

// Each id except kMissing matches a row inserted in SetUp; kMissing has no row, so looking it up
// always fails with not_found.
const std::string kDream = "01900000-0000-7000-8000-0000000000d1";
const std::string kTrashedDream = "01900000-0000-7000-8000-0000000000d2";
const std::string kGoal = "01900000-0000-7000-8000-0000000000a1";
const std::string kDraftLetter = "01900000-0000-7000-8000-0000000000e1";
const std::string kSealedLetter = "01900000-0000-7000-8000-0000000000e2";
const std::string kWithheldLetter = "01900000-0000-7000-8000-0000000000e3";
const std::string kMissing = "01900000-0000-7000-8000-0000000000ff";

// Only kind, format, precision and times are set; mood, status, unlock, end time and parent keep
// EntryRow's defaults, which draft("mood") shows to be unset. Times of 1000 let ended_at = 999
// land one below occurredAt.
EntryRow draft(std::string kind) {
  EntryRow row;
  row.id = "01900000-0000-7000-8000-000000000100";
  row.kind = std::move(kind);
  row.body_format = "plain";
  row.occurred_precision = "minute";
  row.occurred_at = 1000;
  row.created_at = 1000;
  row.updated_at = 1000;
  return row;
}

// Applies a lambda to the baseline so each case states its one or two changed fields inline.
template <class Edit>
EntryRow draft(std::string kind, Edit edit) {
  EntryRow row = draft(std::move(kind));
  edit(row);
  return row;
}

// Members are destroyed in reverse order, so db_ closes before dir_ removes the directory holding
// it.
class EntryRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_database(dir_ / "gen", false);
    // A failed ASSERT in SetUp ends the test before the body runs, so db_ is never used empty.
    ASSERT_TRUE(opened) << opened.error().display();
    db_.emplace(std::move(*opened));
    // Six parents: a live dream, a dream with deleted_at set (trashed), a goal, a draft letter, a
    // letter sealed until kUnlock, and a letter whose unlock_at of 1 is long past but whose
    // cloud_entry_map row has withheld = 1. The last shows that being withheld alone blocks a
    // reply.
    const std::string rows =
        "INSERT INTO entries (id, dimension, kind, status, unlock_at, occurred_at, created_at, updated_at, "
        "deleted_at) VALUES "
        "('" + kDream + "', 'future', 'dream', 'active', NULL, 1, 1, 1, NULL), "
        "('" + kTrashedDream + "', 'future', 'dream', 'active', NULL, 1, 1, 1, 2), "
        "('" + kGoal + "', 'future', 'goal', 'active', NULL, 1, 1, 1, NULL), "
        "('" + kDraftLetter + "', 'future', 'letter', 'draft', NULL, 1, 1, 1, NULL), "
        "('" + kSealedLetter + "', 'future', 'letter', 'sealed', " + std::to_string(kUnlock) + ", 1, 1, 1, NULL), "
        "('" + kWithheldLetter + "', 'future', 'letter', 'sealed', 1, 1, 1, 1, NULL);"
        "INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld) VALUES ('r-e3', '" + kWithheldLetter +
        "', 'letter', 1);";
    // Both INSERT statements go through in this single exec call.
    auto inserted = db_->conn.exec(rows);
    ASSERT_TRUE(inserted) << inserted.error().display();
  }

  Status validate(const EntryRow& row, std::int64_t now = kNow) { return validate_entry(db_->conn, row, now); }

  test::TempDir dir_;
  std::optional<OpenDatabase> db_;
};

// Pairs a draft with the exact error it must produce, compared by equality, not just by failure.
struct Refusal {
  EntryRow draft;
  AppError error;
};

AppError invalid(std::string message) { return AppError::invalid_input(std::move(message)); }

// One draft per failing check, in the order the checks run.
TEST_F(EntryRulesTest, ValidateEntryRefusesEachRuleWithItsMessage) {
  const std::vector<Refusal> cases = {
      {draft("thought", [](EntryRow& r) { r.body_format = "rtf"; }), invalid("bad bodyFormat: rtf")},
      {draft("thought", [](EntryRow& r) { r.occurred_precision = "week"; }), invalid("bad occurredPrecision: week")},
      {draft("mood"), invalid("a mood entry needs mood 1..5")},
      {draft("mood", [](EntryRow& r) { r.mood = 0; }), invalid("a mood entry needs mood 1..5")},
      {draft("mood", [](EntryRow& r) { r.mood = 6; }), invalid("a mood entry needs mood 1..5")},
      {draft("mood", [](EntryRow& r) { r.mood = 3, r.status = "active"; }), invalid("mood has no status")},
      {draft("mood", [](EntryRow& r) { r.mood = 3, r.unlock_at = 5; }), invalid("unlockAt is only for letters")},
      {draft("thought", [](EntryRow& r) { r.mood = 3; }),
       invalid("thought can't have mood (record a separate mood entry)")},
      {draft("memory", [](EntryRow& r) { r.status = "active"; }), invalid("memory has no status")},
      {draft("goal", [](EntryRow& r) { r.status = "sealed"; }),
       invalid("status Some(\"sealed\") not allowed for goal")},
      {draft("goal"), invalid("status None not allowed for goal")},
      {draft("letter", [](EntryRow& r) { r.status = "a\"b\\"; }),
       invalid("status Some(\"a\\\"b\\\\\") not allowed for letter")},
      {draft("letter", [](EntryRow& r) { r.status = "Draft"; }),
       invalid("status Some(\"Draft\") not allowed for letter")},
      {draft("dream", [](EntryRow& r) { r.status = "active", r.unlock_at = 5; }),
       invalid("unlockAt is only for letters")},
      {draft("letter", [](EntryRow& r) { r.status = "sealed"; }), invalid("a sealed letter needs unlockAt")},
      {draft("thought", [](EntryRow& r) { r.ended_at = 2000; }), invalid("thought can't have endedAt")},
      {draft("experience", [](EntryRow& r) { r.ended_at = 999; }), invalid("endedAt must be \u2265 occurredAt")},
      {draft("thought", [](EntryRow& r) { r.parent_id = kDream; }), invalid("thought can't have a parent")},
      {draft("goal", [](EntryRow& r) { r.status = "active", r.parent_id = kMissing; }),
       AppError::not_found("parent " + kMissing)},
      {draft("goal", [](EntryRow& r) { r.status = "active", r.parent_id = kGoal; }),
       invalid("a goal can only belong to a dream")},
      {draft("goal", [](EntryRow& r) { r.status = "active", r.parent_id = kTrashedDream; }),
       invalid("parent is in the trash")},
      {draft("reflection", [](EntryRow& r) { r.parent_id = kDraftLetter; }),
       invalid("you can only reply to a letter after it has been unsealed")},
      {draft("reflection", [](EntryRow& r) { r.parent_id = kSealedLetter; }),
       invalid("you can only reply to a letter after it has been unsealed")},
      {draft("reflection", [](EntryRow& r) { r.parent_id = kWithheldLetter; }),
       invalid("you can only reply to a letter after it has been unsealed")},
  };
  // The index in each message points to the failing case, since the drafts have no names.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto status = validate(cases[i].draft);
    ASSERT_FALSE(status) << "case " << i;
    EXPECT_EQ(status.error(), cases[i].error) << "case " << i;
  }
}

TEST_F(EntryRulesTest, TheFirstFailingCheckWins) {
  // A bad format and a missing mood: the format is checked first.
  auto both = validate(draft("mood", [](EntryRow& r) { r.body_format = "rtf"; }));
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error(), invalid("bad bodyFormat: rtf"));
  // A thought with a mood, an end time and a parent: the mood check comes first.
  auto three = validate(draft("thought", [](EntryRow& r) { r.mood = 2, r.ended_at = 5'000, r.parent_id = kDream; }));
  ASSERT_FALSE(three);
  EXPECT_EQ(three.error(), invalid("thought can't have mood (record a separate mood entry)"));
  // A goal under itself is refused for its parent's kind.
  auto own_parent = validate(draft("goal", [](EntryRow& r) { r.status = "done", r.parent_id = kGoal, r.id = kGoal; }));
  ASSERT_FALSE(own_parent);
  // Status "done" passes, so the refusal comes from the parent's kind being goal; no separate
  // self-parent check fires first.
  EXPECT_EQ(own_parent.error(), invalid("a goal can only belong to a dream"));
}

// Endpoints that must pass: endedAt equal to occurredAt, mood 1 and 5, and a sealed letter with
// unlock_at 1. validate_entry only needs unlockAt present; whether it is in the future is left to
// check_sealing.
TEST_F(EntryRulesTest, ValidateEntryAcceptsTheBoundaries) {
  const std::vector<EntryRow> accepted = {
      draft("experience", [](EntryRow& r) { r.ended_at = r.occurred_at; }),
      draft("memory", [](EntryRow& r) { r.ended_at = r.occurred_at + 1, r.occurred_precision = "year"; }),
      draft("mood", [](EntryRow& r) { r.mood = 1; }),
      draft("mood", [](EntryRow& r) { r.mood = 5, r.body_format = "prosemirror"; }),
      draft("goal", [](EntryRow& r) { r.status = "dropped", r.parent_id = kDream; }),
      draft("letter", [](EntryRow& r) { r.status = "draft"; }),
      draft("letter", [](EntryRow& r) { r.status = "sealed", r.unlock_at = 1; }),
  };
  for (std::size_t i = 0; i < accepted.size(); ++i) {
    auto status = validate(accepted[i]);
    EXPECT_TRUE(status) << "case " << i << ": " << status.error().display();
  }
  // A reply to a sealed letter is allowed from its unlock time on.
  const EntryRow reply = draft("reflection", [](EntryRow& r) { r.parent_id = kSealedLetter; });
  // The unlock is inclusive: at kUnlock - 1 the reply is refused, and at exactly kUnlock it
  // passes.
  EXPECT_FALSE(validate(reply, kUnlock - 1));
  EXPECT_TRUE(validate(reply, kUnlock));
}

TEST_F(EntryRulesTest, LoadsUntrashedEntriesAndNamesMissingParents) {
  // A trashed entry gets its own trashed error rather than not_found, so callers can tell "in the
  // trash" from "never existed".
  auto trashed = load_untrashed_entry(db_->conn, kTrashedDream);
  ASSERT_FALSE(trashed);
  EXPECT_EQ(trashed.error(), AppError::trashed("entry " + kTrashedDream + " is in the trash"));
  auto missing = load_untrashed_entry(db_->conn, kMissing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::not_found("entry " + kMissing));
  auto live = load_untrashed_entry(db_->conn, kDream);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->kind, "dream");

  // parent_lookup rewrites a not_found into "parent <id>" but passes other errors such as a
  // database failure through unchanged.
  EXPECT_EQ(parent_lookup(load_entry_row(db_->conn, kMissing), kMissing).error(),
            AppError::not_found("parent " + kMissing));
  EXPECT_EQ(parent_lookup(fail(AppError::database("disk I/O error")), kMissing).error(),
            AppError::database("disk I/O error"));

  // The draft is independent of its source row: changing its meta and title leaves live untouched.
  EntryRow copy = entry_draft_from_row(*live);
  copy.meta["x"] = 1;
  copy.title = "changed";
  EXPECT_TRUE(live->meta.empty());
  EXPECT_EQ(live->title, "");
}

// check_sealing takes the previous status, or nullopt for a new entry, the new row and the clock.
// An unlock equal to now is refused, and kNow - 1 passes, so the unlock must be strictly in the
// future. A row that was already sealed, or one that is not being sealed, is not checked.
TEST(EntryRules, SealingNeedsAFutureUnlockTimeOnlyWhenTheLetterBecomesSealed) {
  const EntryRow sealing = draft("letter", [](EntryRow& r) { r.status = "sealed", r.unlock_at = kNow; });
  EXPECT_EQ(check_sealing(std::nullopt, sealing, kNow).error(), sealing_in_past_error());
  EXPECT_EQ(check_sealing(std::string("draft"), sealing, kNow).error(),
            invalid("unlockAt must be in the future when sealing"));
  EXPECT_TRUE(check_sealing(std::nullopt, sealing, kNow - 1));
  EXPECT_TRUE(check_sealing(std::string("sealed"), sealing, kNow + 1));  // already sealed: not checked again
  EXPECT_TRUE(check_sealing(std::nullopt, draft("letter", [](EntryRow& r) { r.status = "draft", r.unlock_at = 1; }),
                            kNow));
}

TEST(EntryRules, LettersSitAtTheirUnlockDayOrTheirCreationMinute) {
  // With unlock_at set, occurrence moves to the unlock time at day precision (9'000, day).
  EntryRow dated = draft("letter", [](EntryRow& r) { r.unlock_at = 9'000, r.occurred_at = 5, r.created_at = 7; });
  derive_letter_occurrence(dated);
  EXPECT_EQ(dated.occurred_at, 9'000);
  EXPECT_EQ(dated.occurred_precision, "day");

  // Without unlock_at it falls back to created_at at minute precision (7, minute), replacing
  // "year".
  EntryRow undated =
      draft("letter", [](EntryRow& r) { r.occurred_at = 5, r.created_at = 7, r.occurred_precision = "year"; });
  derive_letter_occurrence(undated);
  EXPECT_EQ(undated.occurred_at, 7);
  EXPECT_EQ(undated.occurred_precision, "minute");

  // Non-letters are left alone even when unlock_at is set.
  EntryRow goal = draft("goal", [](EntryRow& r) { r.unlock_at = 9'000, r.occurred_at = 5; });
  derive_letter_occurrence(goal);
  EXPECT_EQ(goal.occurred_at, 5);
}

TEST(EntryRules, ParseLocalDate) {
  // Leap years follow the Gregorian rule, including negative years: 2000 and -4 pass, 1900 and
  // -100 fail. Month and day must be exactly two characters and may carry a '+' ("+1"), but a '-'
  // is refused. The year may be signed. Wrong separators, a letter O, a space, a double sign and
  // full-width digits are all refused.
  const std::pair<const char*, std::optional<LocalDate>> cases[] = {
      {"2024-02-29", LocalDate{2024, 2, 29}},
      {"2000-02-29", LocalDate{2000, 2, 29}},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-12-31", LocalDate{2024, 12, 31}},
      {"2024-01-00", std::nullopt},
      {"2024-1-05", std::nullopt},
      {"2024-01-050", std::nullopt},
      {"2024-+1-+5", LocalDate{2024, 1, 5}},
      {"+999-01-01", LocalDate{999, 1, 1}},
      {"-999-01-01", LocalDate{-999, 1, 1}},
      {"-004-02-29", LocalDate{-4, 2, 29}},
      {"-100-02-29", std::nullopt},
      {"2024-01--1", std::nullopt},
      {"2024/01/01", std::nullopt},
      {"2O24-01-01", std::nullopt},
      {"2024-01- 1", std::nullopt},
      {"+-99-01-01", std::nullopt},
      {"２０２４-01", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_local_date(text), expected) << text;
}

TEST(EntryRules, MetaTextAndPatchFields) {
  // Keys come out sorted at every depth with no whitespace; null values stay, and 2.0 keeps its
  // decimal point.
  auto meta = parse_json(R"({"b": {"z": 1, "y": [2.0, "x"]}, "a": null})");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta_json_text(*meta), R"({"a":null,"b":{"y":[2.0,"x"],"z":1}})");
  EXPECT_EQ(meta_json_text(Json::object()), "{}");

  std::string title = "old";
  // Absent leaves the target unchanged, and of() overwrites it. A null patch is refused with the
  // given field name in the message, not the name of the variable.
  EXPECT_TRUE(non_null_patch_field(Patch<std::string>::absent(), "title", title));
  EXPECT_EQ(title, "old");
  EXPECT_TRUE(non_null_patch_field(Patch<std::string>::of("new"), "title", title));
  EXPECT_EQ(title, "new");
  EXPECT_EQ(non_null_patch_field(Patch<std::string>::null(), "bodyFormat", title).error(),
            invalid("bodyFormat can't be null"));

  // A missing list stays missing. " b" is trimmed and "A" collapses into "a", with the result
  // sorted. A 41-character tag is refused.
  EXPECT_EQ(normalize_optional_tags(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(normalize_optional_tags(std::vector<std::string>{" b", "a", "A"}).value(),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(normalize_optional_tags(std::vector<std::string>{std::string(41, 'x')}));
}

TEST(EntryRules, StatusAndParentTables) {
  // Allowed statuses keep this order, and the lookup is case-sensitive ("Goal" has no rule). A
  // kind with no status, like journal, has no rule. parent_kind_of maps goal to dream, mood to
  // journal and reflection to letter, and gives nothing for letter.
  const auto goal = kind_status_rule("goal");
  ASSERT_TRUE(goal);
  EXPECT_EQ(std::vector<std::string_view>(goal->allowed.begin(), goal->allowed.end()),
            (std::vector<std::string_view>{"active", "done", "paused", "dropped"}));
  EXPECT_EQ(goal->default_status, "active");
  EXPECT_EQ(kind_status_rule("dream")->default_status, "active");
  EXPECT_EQ(kind_status_rule("letter")->default_status, "draft");
  EXPECT_FALSE(kind_status_rule("Goal"));
  EXPECT_FALSE(kind_status_rule("journal"));
  EXPECT_EQ(parent_kind_of("goal"), "dream");
  EXPECT_EQ(parent_kind_of("mood"), "journal");
  EXPECT_EQ(parent_kind_of("reflection"), "letter");
  EXPECT_FALSE(parent_kind_of("letter"));
}

}  // namespace
}  // namespace tw
