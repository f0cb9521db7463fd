// open_letter through the dispatcher: the unlock instant, the one stamp of opened_at with its one outbox
// operation, and the letters (and other entries) that cannot be opened.
#include "commands/open_letter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "commands/command_fixture.hpp"

namespace tw {
namespace {

using test::error_json;

// The fixture creates letters through create_entry and inspects cloud_outbox by local_id and by
// the opType in each action.
class OpenLetter : public test::CommandFixture {
 protected:
  // The unlock instant is 86,400,000 after kStart on the fixture clock.
  static constexpr std::int64_t kUnlock = kStart + 86'400'000;

  std::string create(std::string_view input) {
    return ok("create_entry", R"({"input":)" + std::string(input) + "}")["id"].get<std::string>();
  }
  // The sealed letter is created at the fixture clock's current time, with kUnlock as its unlock
  // instant.
  std::string sealed_letter() {
    return create(R"({"kind":"letter","body":"dear me","status":"sealed","unlockAt":)" + std::to_string(kUnlock) +
                  "}");
  }
  static std::string id_arg(std::string_view id) { return R"({"id":")" + std::string(id) + R"("})"; }
  // Counts outbox rows for one entry whose action JSON has the given opType.
  std::int64_t queued(std::string_view id, std::string_view op) {
    return count("SELECT count(*) FROM cloud_outbox WHERE local_id = '" + std::string(id) +
                 "' AND json_extract(action, '$.opType') = '" + std::string(op) + "'");
  }
};

TEST_F(OpenLetter, OpensFromTheUnlockMillisecondAndStampsOnce) {
  const std::string letter = sealed_letter();
  // The journal starts syncing after the letter was written: its creation is queued before its opening.
  exec("UPDATE cloud_checkpoint SET push_ready = 1");

  // One before the unlock instant, opening is refused with the unlock time in the message.
  clock.set(kUnlock - 1);
  EXPECT_EQ(failure("open_letter", id_arg(letter)),
            error_json("SEALED", "letter is sealed until " + std::to_string(kUnlock)));
  // A refused open queues nothing, not even the letter's pending creation.
  EXPECT_EQ(count("SELECT count(*) FROM cloud_outbox"), 0);

  // The unlock instant itself opens the letter, so the bound is inclusive.
  clock.set(kUnlock);
  const OrderedJson opened = ok("open_letter", id_arg(letter));
  EXPECT_EQ(opened["openedAt"], kUnlock);
  EXPECT_EQ(opened["updatedAt"], kUnlock);
  // Opening stamps openedAt and updatedAt but leaves the revision at 1. The status stays "sealed",
  // while the sealed flag turns false.
  EXPECT_EQ(opened["revision"], 1);
  EXPECT_EQ(opened["status"], "sealed");
  EXPECT_EQ(opened["sealed"], false);
  EXPECT_EQ(opened["body"], "dear me");

  // A second open 5000 later changes no stamp and queues no second operation.
  clock.advance(5000);
  const OrderedJson again = ok("open_letter", id_arg(letter));
  EXPECT_EQ(again["openedAt"], kUnlock);
  EXPECT_EQ(again["updatedAt"], kUnlock);
  // The letter's outbox rows, in seq order, are exactly entry_create and then letter_open.
  EXPECT_EQ(count("SELECT group_concat(json_extract(action, '$.opType'), ' ') = 'entry_create letter_open' FROM "
                  "(SELECT action FROM cloud_outbox WHERE local_id = '" + letter + "' ORDER BY seq)"),
            1);
  // The letter_open row carries local_revision 1, the unchanged revision.
  EXPECT_EQ(count("SELECT local_revision FROM cloud_outbox WHERE json_extract(action, '$.opType') = 'letter_open'"),
            1);
}

TEST_F(OpenLetter, WhatCannotBeOpened) {
  // A letter with no sealed status is a draft and cannot be opened.
  const std::string draft = create(R"({"kind":"letter"})");
  const std::string page =
      ok("get_or_create_journal", R"({"input":{"localDate":"2023-11-14","tzOffsetMinutes":0}})")["id"];
  const std::string withheld = sealed_letter();
  exec("INSERT INTO cloud_entry_map (remote_id, local_id, kind, withheld) VALUES ('r1', '" + withheld +
       "', 'letter', 1)");
  clock.set(kUnlock);

  const std::string not_letter = error_json("INVALID_INPUT", "only a sealed letter can be opened");
  EXPECT_EQ(failure("open_letter", id_arg(draft)), not_letter);
  EXPECT_EQ(failure("open_letter", id_arg(page)), not_letter);
  // An unknown id reports NOT_FOUND rather than the not-a-letter message.
  EXPECT_EQ(failure("open_letter", id_arg("no-such-letter")), error_json("NOT_FOUND", "entry no-such-letter"));
  // Withheld by the cloud: locked whatever its unlock time.
  EXPECT_EQ(failure("open_letter", id_arg(withheld)),
            error_json("SEALED", "letter is sealed until " + std::to_string(kUnlock)));

  // A trashed letter past its unlock time is answered as it is, never stamped.
  exec("UPDATE cloud_checkpoint SET push_ready = 1");
  // The trashed letter is created and deleted at kStart, so its deletedAt is kStart.
  clock.set(kStart);
  const std::string trashed = sealed_letter();
  ok("delete_entry", id_arg(trashed));
  clock.set(kUnlock);
  // Opening after the unlock time succeeds but returns the entry unchanged.
  const OrderedJson answered = ok("open_letter", id_arg(trashed));
  EXPECT_TRUE(answered["openedAt"].is_null());
  EXPECT_EQ(answered["deletedAt"], kStart);
  // Syncing is on by now, yet no letter_open is queued for the trashed letter.
  EXPECT_EQ(queued(trashed, "letter_open"), 0);
}

}  // namespace
}  // namespace tw
