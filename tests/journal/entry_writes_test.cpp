#include "journal/entry_writes.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "journal/entries.hpp"
#include "journal/outbox_fixture.hpp"

namespace tw {
namespace {

using EntryWrites = test::OutboxFixture;

// Any fixed time: the write takes every time from the cloud's version, never from a clock.
constexpr std::int64_t kT = 1'700'000'000'000;

// Every column the cloud's version carries, each with a value that differs from the row's default, so a column
// the pull's write leaves out reads back as its default and fails the comparison.
std::vector<CloudEntryColumns> cloud_versions() {
  CloudEntryColumns page;
  page.id = "page-1";
  page.kind = "journal";
  page.dimension = "present";
  page.title = "Saturday";
  page.body = "<p>rain</p>";
  page.body_text = "rain";
  page.body_format = "html";
  page.meta = R"({"weather":"rain"})";
  page.occurred_at = kT + 1;
  page.occurred_precision = "day";
  page.ended_at = kT + 2;
  page.local_date = "2026-12-12";
  page.starred = true;
  page.client_request_id = "request-page-1";
  page.created_at = kT + 3;
  page.updated_at = kT + 4;

  CloudEntryColumns mood;  // trashed, under the page
  mood.id = "mood-1";
  mood.kind = "mood";
  mood.dimension = "present";
  mood.title = "calm";
  mood.body = "slow morning";
  mood.body_text = "slow morning";
  mood.body_format = "plain";
  mood.meta = "{}";
  mood.occurred_at = kT + 5;
  mood.occurred_precision = "minute";
  mood.mood = 4;
  mood.parent_id = "page-1";
  mood.created_at = kT + 6;
  mood.updated_at = kT + 7;
  mood.deleted_at = kT + 8;

  CloudEntryColumns letter;  // sealed, and opened on some device
  letter.id = "letter-1";
  letter.kind = "letter";
  letter.dimension = "future";
  letter.title = "to me";
  letter.body = "# hello";
  letter.body_text = "hello";
  letter.body_format = "markdown";
  letter.meta = R"({"to":"me"})";
  letter.occurred_at = kT + 9;
  letter.occurred_precision = "month";
  letter.status = "sealed";
  letter.unlock_at = kT + 10;
  letter.opened_at = kT + 11;
  letter.created_at = kT + 12;
  letter.updated_at = kT + 13;
  return {page, mood, letter};
}

void expect_row_holds(const EntryRow& row, const CloudEntryColumns& c, std::int64_t revision) {
  EXPECT_EQ(row.id, c.id);
  EXPECT_EQ(row.kind, c.kind);
  EXPECT_EQ(row.dimension, c.dimension);
  EXPECT_EQ(row.revision, revision);
  EXPECT_EQ(row.title, c.title);
  EXPECT_EQ(row.body, c.body);
  EXPECT_EQ(row.body_text, c.body_text);
  EXPECT_EQ(row.body_format, c.body_format);
  EXPECT_EQ(row.meta, Json::parse(c.meta));
  EXPECT_EQ(row.occurred_at, c.occurred_at);
  EXPECT_EQ(row.occurred_precision, c.occurred_precision);
  EXPECT_EQ(row.ended_at, c.ended_at);
  EXPECT_EQ(row.local_date, c.local_date ? std::optional<std::string>(*c.local_date) : std::nullopt);
  EXPECT_EQ(row.mood, c.mood);
  EXPECT_EQ(row.status, c.status ? std::optional<std::string>(*c.status) : std::nullopt);
  EXPECT_EQ(row.unlock_at, c.unlock_at);
  EXPECT_EQ(row.opened_at, c.opened_at);
  EXPECT_EQ(row.starred, c.starred);
  EXPECT_EQ(row.parent_id, c.parent_id ? std::optional<std::string>(*c.parent_id) : std::nullopt);
  EXPECT_EQ(row.client_request_id,
            c.client_request_id ? std::optional<std::string>(*c.client_request_id) : std::nullopt);
  EXPECT_EQ(row.created_at, c.created_at);
  EXPECT_EQ(row.updated_at, c.updated_at);
  EXPECT_EQ(row.deleted_at, c.deleted_at);
}

// The pull's write keeps the cloud's columns as they are, in a new row and in an update of the revision it read;
// an update of another revision changes nothing.
TEST_F(EntryWrites, CloudVersionIsStoredColumnForColumn) {
  for (const auto& version : cloud_versions()) {
    SCOPED_TRACE(std::string(version.id));
    auto inserted = write_cloud_entry(conn, version, false, std::nullopt);
    ASSERT_TRUE(inserted) << inserted.error().display();
    EXPECT_EQ(*inserted, 1);
    auto row = load_entry_row(conn, version.id);
    ASSERT_TRUE(row) << row.error().display();
    expect_row_holds(*row, version, 1);

    auto later = version;
    later.title = "changed elsewhere";
    later.updated_at = version.updated_at + 100;
    auto stale = write_cloud_entry(conn, later, false, 7);
    ASSERT_TRUE(stale) << stale.error().display();
    EXPECT_EQ(*stale, 0);
    auto updated = write_cloud_entry(conn, later, false, 1);
    ASSERT_TRUE(updated) << updated.error().display();
    EXPECT_EQ(*updated, 1);
    row = load_entry_row(conn, version.id);
    ASSERT_TRUE(row) << row.error().display();
    expect_row_holds(*row, later, 2);
  }
}

}  // namespace
}  // namespace tw
