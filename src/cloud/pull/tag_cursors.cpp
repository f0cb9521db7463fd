#include "cloud/pull/tag_cursors.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "cloud/apply/remote_revisions.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "core/sha256.hpp"
#include "core/unicode_text.hpp"
#include "db/tw_lower.hpp"
#include "journal/entries.hpp"
#include "journal/entry_tags.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

// Blocked ones too: an earlier version of the program blocked an applied operation whose members it could not
// confirm.
constexpr std::string_view kAppliedOps =
    "SELECT seq, local_id, tag_cursor FROM cloud_outbox\n"
    "         WHERE kind = 'tag' AND tag_cursor IS NOT NULL";

constexpr std::string_view kBlockedUnappliedOps =
    "SELECT seq, local_id FROM cloud_outbox WHERE kind = 'tag' AND blocked = 1 AND tag_cursor IS NULL ORDER BY seq";

constexpr std::string_view kAppliedMembers =
    "SELECT m.local_id, m.remote_id, m.remote_revision, m.sync_version, t.expected_tags\n"
    "           FROM cloud_outbox_tag_members t JOIN cloud_entry_map m USING(local_id)\n"
    "          WHERE t.seq = ?1";

constexpr std::string_view kTakeVersion = "UPDATE cloud_entry_map SET sync_version = ?2 WHERE local_id = ?1";

constexpr std::string_view kUnsentOps =
    "SELECT seq, local_id, action, action_digest FROM cloud_outbox\n"
    "         WHERE kind = 'tag' AND blocked = 0 AND expected_head IS NULL AND request IS NULL\n"
    "         ORDER BY seq";

constexpr std::string_view kPreviewMembers =
    "SELECT t.before_tags, t.base_revision, t.base_version, m.remote_id,\n"
    "                m.remote_revision, m.sync_version,\n"
    "                EXISTS (SELECT 1 FROM cloud_import_items i\n"
    "                        WHERE i.id = t.local_id AND i.id = m.remote_id AND i.state = 'settled'),\n"
    "                EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = t.local_id\n"
    "                        UNION ALL SELECT 1 FROM cloud_outbox p\n"
    "                          WHERE p.local_id = t.local_id AND p.seq < t.seq)\n"
    "         FROM cloud_outbox_tag_members t LEFT JOIN cloud_entry_map m\n"
    "            ON m.local_id = t.local_id AND m.remote_purged_at IS NULL\n"
    "         WHERE t.seq = ?1";

// An operation waits while an older tag operation is queued, or while one of its members still has an older
// operation of its own to send (a create the cloud has not received yet, say): until then the cloud cannot show
// that member as the operation found it.
constexpr std::string_view kWaits =
    "SELECT EXISTS (SELECT 1 FROM cloud_outbox o WHERE o.kind = 'tag' AND o.seq < ?1)\n"
    "    OR EXISTS (SELECT 1 FROM cloud_outbox_tag_members t JOIN cloud_outbox p ON p.local_id = t.local_id\n"
    "               WHERE t.seq = ?1 AND p.seq < t.seq)";

// A member whose entry holds a conflict leaves the operation, so that the conflict can be settled; once it is, the
// member comes back through the rebuild if the cloud's entry still carries the tag.
constexpr std::string_view kDropConflictedMembers =
    "DELETE FROM cloud_outbox_tag_members WHERE seq = ?1\n"
    "   AND EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = cloud_outbox_tag_members.local_id)";

constexpr std::string_view kMemberVersions =
    "SELECT t.local_id, m.remote_id, m.remote_revision, m.sync_version FROM cloud_outbox_tag_members t\n"
    "           LEFT JOIN cloud_entry_map m ON m.local_id = t.local_id AND m.remote_purged_at IS NULL\n"
    "          WHERE t.seq = ?1";
constexpr std::string_view kMemberIds = "SELECT local_id FROM cloud_outbox_tag_members WHERE seq = ?1";
constexpr std::string_view kDropMember = "DELETE FROM cloud_outbox_tag_members WHERE seq = ?1 AND local_id = ?2";
constexpr std::string_view kRefreshMember =
    "UPDATE cloud_outbox_tag_members SET needs_refresh = 1 WHERE seq = ?1 AND local_id = ?2";

// The local entry of a cloud holder, when it exists at the holder's cloud version with nothing of its own queued
// before the operation and no conflict: its id and dirty mark.
constexpr std::string_view kHolderEntry =
    "SELECT m.local_id, m.dirty FROM cloud_entry_map m JOIN entries e ON e.id = m.local_id\n"
    "         WHERE m.remote_id = ?1 AND m.remote_purged_at IS NULL AND m.remote_revision = ?2\n"
    "           AND m.sync_version = ?3\n"
    "           AND NOT EXISTS (SELECT 1 FROM cloud_outbox p WHERE p.local_id = m.local_id AND p.seq < ?4)\n"
    "           AND NOT EXISTS (SELECT 1 FROM cloud_conflicts c WHERE c.local_id = m.local_id)";

constexpr std::string_view kUpsertMember =
    "INSERT INTO cloud_outbox_tag_members(seq, local_id, expected_tags, before_tags, base_revision, base_version,\n"
    "                                     was_dirty, local_revision, local_updated_at, local_parent_id)\n"
    "     SELECT ?1, e.id, ?3, ?4, ?5, ?6, ?7, e.revision, e.updated_at, e.parent_id FROM entries e WHERE e.id = ?2\n"
    "     ON CONFLICT(seq, local_id) DO UPDATE SET expected_tags = excluded.expected_tags,\n"
    "        before_tags = excluded.before_tags, base_revision = excluded.base_revision,\n"
    "        base_version = excluded.base_version";

// The actions of the tag operations queued after ?1 that the cloud has not applied yet.
constexpr std::string_view kLaterOps =
    "SELECT action FROM cloud_outbox WHERE kind = 'tag' AND seq > ?1 AND tag_cursor IS NULL ORDER BY seq";

constexpr std::string_view kStampHead = "UPDATE cloud_outbox SET expected_head = ?2 WHERE seq = ?1";

constexpr std::string_view kOldestMemberRow =
    "SELECT t.seq, t.local_id FROM cloud_outbox_tag_members t\n"
    "           JOIN cloud_outbox q USING(seq) LEFT JOIN cloud_entry_map m ON m.local_id = t.local_id\n"
    "           WHERE t.local_id = coalesce((SELECT local_id FROM cloud_entry_map WHERE remote_id = ?1), ?1)\n"
    "             AND (m.remote_id IS NULL OR m.remote_id = ?1) AND (?2 IS NULL OR t.seq < ?2)\n"
    "           ORDER BY t.seq LIMIT 1";

constexpr std::string_view kFlagMember =
    "UPDATE cloud_outbox_tag_members SET needs_refresh = 1 WHERE seq = ?1 AND local_id = ?2\n"
    "           AND needs_refresh = 0";

template <class... Args>
CloudStatusResult exec(sql::Connection& conn, std::string_view sql, const Args&... args) {
  if (!sql::execute(conn, sql, args...)) return cloud_fail(Io);
  return {};
}

// Steps through every row of `stmt`, handing each to `read`; IO when a step fails.
template <class Read>
CloudStatusResult each_row(sql::Statement& stmt, Read&& read) {
  for (;;) {
    auto row = stmt.step();
    if (!row) return cloud_fail(Io);
    if (!*row) return {};
    if (auto done = read(); !done) return done;
  }
}

const std::string& record_id(const wire::Record& record) {
  return std::visit([](const auto& r) -> const std::string& { return r.id; }, record);
}

// The display names of the entry's tags, in the record's order.
Json tag_list(const wire::Entry& entry) {
  Json names = Json::array();
  for (const wire::Tag& tag : entry.tags) names.push_back(tag.display_name);
  return names;
}

std::unordered_map<std::string, const wire::Record*> index_by_id(std::span<const wire::Record> records) {
  std::unordered_map<std::string, const wire::Record*> index;
  index.reserve(records.size());
  for (const wire::Record& record : records) index.insert_or_assign(record_id(record), &record);
  return index;
}

// The key the service files a tag name under: the name trimmed and lower-cased, as this journal keys its own tags.
CloudResult<std::string> name_key(std::string_view name) {
  auto lowered = tw_lower_text(trim_white_space(name));
  if (!lowered) return cloud_fail(Io);
  return std::move(*lowered);
}

// A tag operation an earlier version of the program blocked (its conflict offered nothing to do) goes back to the
// queue, to be previewed again like any other.
CloudStatusResult requeue_blocked_tag_ops(sql::Connection& conn) {
  std::vector<std::pair<std::int64_t, std::string>> blocked;
  {
    auto stmt = sql::query(conn, kBlockedUnappliedOps);
    if (!stmt) return cloud_fail(Io);
    auto read = each_row(*stmt, [&]() -> CloudStatusResult {
      auto seq = stmt->get_int(0);
      auto local_id = stmt->get_text(1);
      if (!seq || !local_id) return cloud_fail(Io);
      blocked.emplace_back(*seq, std::move(*local_id));
      return {};
    });
    if (!read) return read;
  }
  for (const auto& [seq, local_id] : blocked) {
    if (auto cleared = remove_tag_op_conflicts(conn, local_id, seq); !cleared) return cleared;
    if (auto requeued = requeue_tag_op(conn, seq); !requeued) return requeued;
  }
  return {};
}

struct AppliedOp {
  std::int64_t seq = 0;
  std::string local_id;
  std::string tag_cursor;
};

struct AppliedMember {
  std::string local_id;
  std::string remote_id;
  std::optional<std::int64_t> remote_revision;
  std::optional<std::string> sync_version;
  Json expected_tags;
};

CloudResult<std::vector<AppliedMember>> applied_members(sql::Connection& conn, std::int64_t seq) {
  auto stmt = sql::query(conn, kAppliedMembers, seq);
  if (!stmt) return cloud_fail(Io);
  std::vector<AppliedMember> members;
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto local_id = stmt->get_text(0);
    auto remote_id = stmt->get_text(1);
    auto revision = stmt->get_opt_int(2);
    auto version = stmt->get_opt_text(3);
    if (!local_id || !remote_id || !revision || !version) return cloud_fail(Io);
    auto expected = stored_json_column(*stmt, 4);
    if (!expected) return std::unexpected(expected.error());
    members.push_back({std::move(*local_id), std::move(*remote_id), *revision, std::move(*version),
                       std::move(*expected)});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return members;
}

// Confirms one member against its pulled record: at the reached cursor its map row takes the record's sync
// version. A member whose record did not come is read again in full once the operation is gone.
CloudResult<bool> confirm_member(sql::Connection& conn, std::int64_t seq, const AppliedMember& member,
                                 const wire::Record* record, bool reached) {
  const auto* entry = record == nullptr ? nullptr : std::get_if<wire::Entry>(record);
  if (entry != nullptr && wire::json_values_equal(tag_list(*entry), member.expected_tags)) {
    if (reached && member.remote_revision == entry->revision) {
      if (auto taken = exec(conn, kTakeVersion, member.local_id, entry->sync_version); !taken) {
        return std::unexpected(taken.error());
      }
      return true;
    }
    if (member.sync_version == entry->sync_version) return true;
  }
  if (record == nullptr) {
    if (auto flagged = exec(conn, kRefreshMember, seq, member.local_id); !flagged) {
      return std::unexpected(flagged.error());
    }
  }
  return false;
}

struct PreviewMember {
  Json before_tags;
  std::optional<std::int64_t> base_revision;
  std::optional<std::string> base_version;
  std::optional<std::string> remote_id;
  std::optional<std::int64_t> remote_revision;
  std::optional<std::string> sync_version;
  bool settled_import = false;
  bool earlier_work = false;
};

CloudResult<std::vector<PreviewMember>> preview_members(sql::Connection& conn, std::int64_t seq) {
  auto stmt = sql::query(conn, kPreviewMembers, seq);
  if (!stmt) return cloud_fail(Io);
  std::vector<PreviewMember> members;
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto before = stored_json_column(*stmt, 0);
    if (!before) return std::unexpected(before.error());
    auto base_revision = stmt->get_opt_int(1);
    auto base_version = stmt->get_opt_text(2);
    auto remote_id = stmt->get_opt_text(3);
    auto remote_revision = stmt->get_opt_int(4);
    auto sync_version = stmt->get_opt_text(5);
    auto settled = stmt->get_int(6);
    auto earlier = stmt->get_int(7);
    if (!base_revision || !base_version || !remote_id || !remote_revision || !sync_version || !settled ||
        !earlier) {
      return cloud_fail(Io);
    }
    members.push_back({std::move(*before), *base_revision, std::move(*base_version), std::move(*remote_id),
                       *remote_revision, std::move(*sync_version), *settled != 0, *earlier != 0});
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return members;
}

bool member_agrees(const PreviewMember& member,
                   const std::unordered_map<std::string, const wire::Entry*>& holders) {
  if (!member.remote_id) return false;
  const auto found = holders.find(*member.remote_id);
  if (found == holders.end()) return false;
  const wire::Entry& rec = *found->second;
  if (member.earlier_work) return false;
  if (member.base_revision) {
    if (*member.base_revision != rec.revision || member.base_version != rec.sync_version ||
        member.remote_revision != member.base_revision) {
      return false;
    }
  } else if (!member.settled_import || member.remote_revision != rec.revision || member.base_version) {
    return false;
  }
  return member.sync_version == rec.sync_version && wire::json_values_equal(tag_list(rec), member.before_tags);
}

// What a tag action asks for, read from its stored text.
struct TagAction {
  std::string op_type;
  std::string source;
  std::string target;  // empty for a delete
};

// The action of a stored tag operation text; none when it is JSON of another shape. Text that is not JSON is IO.
CloudResult<std::optional<TagAction>> read_tag_action(const std::string& text) {
  auto action = parse_stored_json(text);
  if (!action) return std::unexpected(action.error());
  if (!action->is_object()) return std::optional<TagAction>{};
  const auto source = action->find("sourceTag");
  const auto type = action->find("opType");
  const auto target = action->find("targetTag");
  if (source == action->end() || !source->is_string()) return std::optional<TagAction>{};
  TagAction read;
  read.op_type = type != action->end() && type->is_string() ? type->get<std::string>() : std::string();
  read.source = source->get<std::string>();
  if (target != action->end() && target->is_string()) read.target = target->get<std::string>();
  return std::optional<TagAction>(std::move(read));
}

// The cloud key of an action's source tag: the key of the first live tag shown exactly as the source, else the
// source's own key. A name the person typed in other capitals than the cloud shows, or one whose entries all lost
// it meanwhile, is still the same tag: the service renames and deletes by key.
CloudResult<std::string> source_key(const TagAction& action, std::span<const wire::Entry* const> live) {
  if (const wire::Tag* tag = find_tag_in_members(live, action.source); tag != nullptr) return *tag->tag_key;
  return name_key(action.source);
}

// The action when it can be previewed against `live` at all (its text matches its digest, the pull has a cursor,
// every live tag is readable, no live letter is locked) and the cloud key of its source tag. None otherwise.
CloudResult<std::optional<std::pair<TagAction, std::string>>> previewable_action(
    const TagOpRow& op, const std::optional<std::string>& cursor, std::span<const wire::Entry* const> live) {
  using Found = std::optional<std::pair<TagAction, std::string>>;
  auto read = read_tag_action(op.action);
  if (!read) return std::unexpected(read.error());
  if (!*read) return Found{};
  if (!cursor || sha256_hex(op.action) != op.action_digest) return Found{};
  for (const wire::Entry* entry : live) {
    if (entry->sealed_locked) return Found{};
    for (const wire::Tag& tag : entry->tags) {
      if (!tag.tag_key) return Found{};
    }
  }
  auto key = source_key(**read, live);
  if (!key) return std::unexpected(key.error());
  return Found(std::pair{std::move(**read), std::move(*key)});
}

// Whether the operation's members are exactly the snapshot's holders of its tag, as they were when it was queued.
CloudResult<bool> tag_op_agrees(sql::Connection& conn, const TagOpRow& op, const std::optional<std::string>& cursor,
                                std::span<const wire::Entry* const> live) {
  auto readable = previewable_action(op, cursor, live);
  if (!readable) return std::unexpected(readable.error());
  if (!*readable) return false;
  const auto holders = entries_with_tag(live, (*readable)->second);
  auto members = preview_members(conn, op.seq);
  if (!members) return std::unexpected(members.error());
  for (const PreviewMember& member : *members) {
    if (!member_agrees(member, holders)) return false;
  }
  return members->size() == holders.size();
}

CloudResult<bool> tag_op_waits(sql::Connection& conn, std::int64_t seq) {
  if (auto dropped = exec(conn, kDropConflictedMembers, seq); !dropped) return std::unexpected(dropped.error());
  auto waits = sql::query_int(conn, kWaits, seq);
  if (!waits) return cloud_fail(Io);
  return *waits != 0;
}

CloudResult<std::vector<std::string>> member_ids(sql::Connection& conn, std::int64_t seq) {
  auto stmt = sql::query(conn, kMemberIds, seq);
  if (!stmt) return cloud_fail(Io);
  std::vector<std::string> ids;
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto id = stmt->get_text(0);
    if (!id) return cloud_fail(Io);
    ids.push_back(std::move(*id));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return ids;
}

std::vector<std::string> sorted_names(std::vector<std::string> names) {
  std::ranges::sort(names);
  return names;
}

// One tag of an entry as the service files it: the name shown and its key.
struct KeyedTag {
  std::string name;
  std::string key;
};

CloudResult<std::vector<KeyedTag>> keyed_tags(const wire::Entry& entry) {
  std::vector<KeyedTag> tags;
  for (const wire::Tag& tag : entry.tags) {
    if (tag.tag_key) {
      tags.push_back({tag.display_name, *tag.tag_key});
      continue;
    }
    auto key = name_key(tag.display_name);
    if (!key) return std::unexpected(key.error());
    tags.push_back({tag.display_name, std::move(*key)});
  }
  return tags;
}

std::vector<std::string> names_of(std::span<const KeyedTag> tags) {
  std::vector<std::string> names;
  for (const KeyedTag& tag : tags) names.push_back(tag.name);
  return sorted_names(std::move(names));
}

// The tags an entry carries once the service applies `action` to them (the tag with `key` renamed, merged into a
// target the entry already carries, or removed).
CloudResult<std::vector<KeyedTag>> tags_after(std::span<const KeyedTag> tags, const TagAction& action,
                                              std::string_view key) {
  const bool removes = action.op_type == "tag_delete";
  std::string target_key;
  if (!removes) {
    auto lowered = name_key(action.target);
    if (!lowered) return std::unexpected(lowered.error());
    target_key = std::move(*lowered);
  }
  const bool has_target = !removes && target_key != key &&
                          std::ranges::any_of(tags, [&](const KeyedTag& t) { return t.key == target_key; });
  std::vector<KeyedTag> after;
  for (const KeyedTag& tag : tags) {
    if (tag.key != key) {
      after.push_back(tag);
    } else if (!removes && !has_target) {
      after.push_back({action.target, target_key});
    }
  }
  return after;
}

// A queued action with the key of its source tag.
using KeyedAction = std::pair<TagAction, std::string>;

// The tag operations queued after `seq` and not yet applied by the cloud, oldest first: this journal already shows
// their changes in its entries.
CloudResult<std::vector<KeyedAction>> later_tag_actions(sql::Connection& conn, std::int64_t seq,
                                                        std::span<const wire::Entry* const> live) {
  auto stmt = sql::query(conn, kLaterOps, seq);
  if (!stmt) return cloud_fail(Io);
  std::vector<KeyedAction> later;
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto text = stmt->get_text(0);
    if (!text) return cloud_fail(Io);
    auto action = read_tag_action(*text);
    if (!action) return std::unexpected(action.error());
    if (!*action) return {};
    auto key = source_key(**action, live);
    if (!key) return std::unexpected(key.error());
    later.emplace_back(std::move(**action), std::move(*key));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return later;
}

// The tag lists a local entry may show when it mirrors the cloud's `record` with the operation and the ones queued
// after it applied here: after the operation, then after each later one in turn.
CloudResult<std::vector<std::vector<std::string>>> shown_after_queue(const wire::Entry& record,
                                                                     const KeyedAction& op,
                                                                     std::span<const KeyedAction> later) {
  auto tags = keyed_tags(record);
  if (!tags) return std::unexpected(tags.error());
  std::vector<std::vector<std::string>> shown;
  auto step = tags_after(*tags, op.first, op.second);
  for (std::size_t next = 0;; ++next) {
    if (!step) return std::unexpected(step.error());
    shown.push_back(names_of(*step));
    if (next == later.size()) return shown;
    step = tags_after(*step, later[next].first, later[next].second);
  }
}

// One holder of the tag in the snapshot and the local entry that mirrors it.
struct RebasedMember {
  const wire::Entry* record = nullptr;
  std::string local_id;
  bool was_dirty = false;
  std::vector<std::string> result;                // the names the cloud shows once the operation is applied
  std::optional<std::vector<std::string>> retag;  // the names the local entry takes, when it still shows the cloud's
};

// Makes the operation's members the snapshot's holders of its tag, each at its cloud version: a local entry that
// already shows the operation's result (or that of the tag operations queued after it as well) stays as it is,
// one that still shows the cloud's tags takes the result now. False, with nothing written, when some holder has
// no local entry at that version yet (its record is held or in conflict, it waits behind older work, or its local
// tags are none of these).
CloudResult<bool> rebase_tag_op(sql::Connection& conn, const TagOpRow& op, const std::optional<std::string>& cursor,
                                std::span<const wire::Entry* const> live, std::int64_t now) {
  auto readable = previewable_action(op, cursor, live);
  if (!readable) return std::unexpected(readable.error());
  if (!*readable) return false;
  const KeyedAction& keyed = **readable;
  auto later = later_tag_actions(conn, op.seq, live);
  if (!later) return std::unexpected(later.error());
  std::vector<RebasedMember> planned;
  for (const auto& [id, record] : entries_with_tag(live, keyed.second)) {
    auto stmt = sql::query(conn, kHolderEntry, id, record->revision, record->sync_version, op.seq);
    if (!stmt) return cloud_fail(Io);
    auto found = stmt->step();
    if (!found) return cloud_fail(Io);
    if (!*found) return false;
    auto local_id = stmt->get_text(0);
    auto dirty = stmt->get_int(1);
    if (!local_id || !dirty) return cloud_fail(Io);
    auto local = load_entry_tag_names(conn, *local_id);
    if (!local) return cloud_fail(Io);
    auto states = shown_after_queue(*record, keyed, *later);
    if (!states) return std::unexpected(states.error());
    std::vector<std::string> cloud;
    for (const wire::Tag& tag : record->tags) cloud.push_back(tag.display_name);
    RebasedMember member{record, std::move(*local_id), *dirty != 0, states->front(), std::nullopt};
    const std::vector<std::string> shown = sorted_names(std::move(*local));
    if (std::ranges::find(*states, shown) == states->end()) {
      if (shown != sorted_names(std::move(cloud))) return false;
      member.retag = member.result;
    }
    planned.push_back(std::move(member));
  }

  auto old_members = member_ids(conn, op.seq);
  if (!old_members) return std::unexpected(old_members.error());
  for (const std::string& old : *old_members) {
    const bool kept = std::ranges::any_of(planned, [&](const RebasedMember& m) { return m.local_id == old; });
    if (kept) continue;
    if (auto dropped = exec(conn, kDropMember, op.seq, old); !dropped) return std::unexpected(dropped.error());
    if (auto dirty = recompute_dirty(conn, old); !dirty) return std::unexpected(dirty.error());
  }
  for (const RebasedMember& member : planned) {
    if (member.retag && !replace_entry_tags(conn, member.local_id, *member.retag, now)) return cloud_fail(Io);
    Json expected = Json::array();
    for (const std::string& name : member.result) expected.push_back(name);
    if (auto upserted = exec(conn, kUpsertMember, op.seq, member.local_id, json_text(expected),
                             json_text(tag_list(*member.record)), member.record->revision,
                             member.record->sync_version, member.was_dirty ? 1 : 0);
        !upserted) {
      return std::unexpected(upserted.error());
    }
    if (auto dirty = recompute_dirty(conn, member.local_id); !dirty) return std::unexpected(dirty.error());
  }
  return true;
}

CloudResult<std::vector<TagOpRow>> unsent_tag_ops(sql::Connection& conn) {
  std::vector<TagOpRow> ops;
  auto stmt = sql::query(conn, kUnsentOps);
  if (!stmt) return cloud_fail(Io);
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto row = read_tag_member_row(*stmt);
    if (!row) return std::unexpected(row.error());
    ops.push_back(std::move(*row));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return ops;
}

// The unsent operations that wait for nothing older, oldest first: the ones a snapshot can be checked against.
CloudResult<std::vector<TagOpRow>> ready_tag_ops(sql::Connection& conn) {
  auto ops = unsent_tag_ops(conn);
  if (!ops) return std::unexpected(ops.error());
  std::vector<TagOpRow> ready;
  for (TagOpRow& op : *ops) {
    auto waits = tag_op_waits(conn, op.seq);
    if (!waits) return std::unexpected(waits.error());
    if (!*waits) ready.push_back(std::move(op));
  }
  return ready;
}

std::vector<const wire::Entry*> live_entries(std::span<const wire::Record> records) {
  std::vector<const wire::Entry*> live;
  for (const wire::Record& record : records) {
    const auto* entry = std::get_if<wire::Entry>(&record);
    if (entry != nullptr && !entry->deleted_at) live.push_back(entry);
  }
  return live;
}

// The members whose pulled record is not the version this journal last took from the cloud (or that no live
// record stands for): only their records have anything to apply. A member the cloud left as it was keeps its place,
// and with it whatever of its own waits behind the operation (a trashing, say), so that it does not reach the cloud
// before the tag change the person made first.
CloudResult<std::vector<std::string>> members_the_cloud_moved(
    sql::Connection& conn, std::int64_t seq, const std::unordered_map<std::string, const wire::Record*>& by_id) {
  auto stmt = sql::query(conn, kMemberVersions, seq);
  if (!stmt) return cloud_fail(Io);
  std::vector<std::string> moved;
  auto read = each_row(*stmt, [&]() -> CloudStatusResult {
    auto local_id = stmt->get_text(0);
    auto remote_id = stmt->get_opt_text(1);
    auto revision = stmt->get_opt_int(2);
    auto version = stmt->get_opt_text(3);
    if (!local_id || !remote_id || !revision || !version) return cloud_fail(Io);
    const auto found = *remote_id ? by_id.find(**remote_id) : by_id.end();
    const auto* entry = found == by_id.end() ? nullptr : std::get_if<wire::Entry>(found->second);
    const bool unchanged = entry != nullptr && *revision == entry->revision && *version == entry->sync_version;
    if (!unchanged) moved.push_back(std::move(*local_id));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return moved;
}

// Calls `visit(op, agrees, cursor, live)` for each ready operation, oldest first, with whether it agrees with the
// snapshot at `to_cursor`; the first failure ends the walk.
template <class Visit>
CloudStatusResult visit_ready_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                      std::span<const wire::Record> records, Visit visit) {
  auto ops = ready_tag_ops(conn);
  if (!ops) return std::unexpected(ops.error());
  if (ops->empty()) return {};
  const auto live = live_entries(records);
  const std::optional<std::string> cursor = optional_display_text(to_cursor);
  for (const TagOpRow& op : *ops) {
    auto agrees = tag_op_agrees(conn, op, cursor, live);
    if (!agrees) return std::unexpected(agrees.error());
    if (auto visited = visit(op, *agrees, cursor, live); !visited) return visited;
  }
  return {};
}

}  // namespace

std::optional<std::string> optional_display_text(const std::optional<UuidBytes>& uuid) {
  if (!uuid) return std::nullopt;
  return uuid_text(*uuid);
}

bool text_equals(std::string_view a, std::string_view b) { return a.size() == b.size() && a == b; }

CloudResult<TagOpRow> read_tag_member_row(const sql::Statement& stmt) {
  auto seq = stmt.get_int(0);
  auto local_id = stmt.get_text(1);
  auto action = stmt.get_text(2);
  auto digest = stmt.get_text(3);
  if (!seq || !local_id || !action || !digest) return cloud_fail(Io);
  return TagOpRow{*seq, std::move(*local_id), std::move(*action), std::move(*digest)};
}

const wire::Tag* find_tag_in_members(std::span<const wire::Entry* const> entries, std::string_view name) {
  for (const wire::Entry* entry : entries) {
    for (const wire::Tag& tag : entry->tags) {
      if (text_equals(tag.display_name, name)) return &tag;
    }
  }
  return nullptr;
}

std::unordered_map<std::string, const wire::Entry*> entries_with_tag(std::span<const wire::Entry* const> entries,
                                                                     std::string_view tag_key) {
  std::unordered_map<std::string, const wire::Entry*> holders;
  for (const wire::Entry* entry : entries) {
    for (const wire::Tag& tag : entry->tags) {
      if (tag.tag_key && text_equals(*tag.tag_key, tag_key)) {
        holders.insert_or_assign(entry->id, entry);
        break;
      }
    }
  }
  return holders;
}

CloudStatusResult reconcile_tag_cursors(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                        std::span<const wire::Record> records) {
  std::vector<AppliedOp> ops;
  {
    auto stmt = sql::query(conn, kAppliedOps);
    if (!stmt) return cloud_fail(Io);
    auto read = each_row(*stmt, [&]() -> CloudStatusResult {
      auto seq = stmt->get_int(0);
      auto local_id = stmt->get_text(1);
      auto cursor = stmt->get_text(2);
      if (!seq || !local_id || !cursor) return cloud_fail(Io);
      ops.push_back({*seq, std::move(*local_id), std::move(*cursor)});
      return {};
    });
    if (!read) return read;
  }
  const std::optional<std::string> cursor = optional_display_text(to_cursor);
  for (const AppliedOp& op : ops) {
    const bool reached = cursor && text_equals(*cursor, op.tag_cursor);
    const auto by_id = index_by_id(records);
    auto members = applied_members(conn, op.seq);
    if (!members) return std::unexpected(members.error());
    for (const AppliedMember& member : *members) {
      const auto found = by_id.find(member.remote_id);
      auto confirmed = confirm_member(conn, op.seq, member, found == by_id.end() ? nullptr : found->second, reached);
      if (!confirmed) return std::unexpected(confirmed.error());
    }
    // The cloud has applied the operation: nothing of it is left to send. A member the cloud shows otherwise
    // (another device changed it meanwhile) takes the pulled record like any entry once the operation is gone.
    if (auto cleared = remove_tag_op_conflicts(conn, op.local_id, op.seq); !cleared) return cleared;
    if (auto finished = finish_tag_op(conn, op.seq); !finished) return finished;
  }
  return {};
}

CloudStatusResult release_disagreeing_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                              std::span<const wire::Record> records) {
  if (auto revived = requeue_blocked_tag_ops(conn); !revived) return revived;
  const auto by_id = index_by_id(records);
  return visit_ready_tag_ops(conn, to_cursor, records,
                             [&](const TagOpRow& op, bool agrees, const auto&, const auto&) -> CloudStatusResult {
                               if (agrees) return {};
                               auto moved = members_the_cloud_moved(conn, op.seq, by_id);
                               if (!moved) return std::unexpected(moved.error());
                               for (const std::string& member : *moved) {
                                 if (auto dropped = exec(conn, kDropMember, op.seq, member); !dropped) return dropped;
                                 if (auto dirty = recompute_dirty(conn, member); !dirty) return dirty;
                               }
                               return {};
                             });
}

CloudStatusResult preview_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                  std::span<const wire::Record> records, std::int64_t now_ms) {
  return visit_ready_tag_ops(
      conn, to_cursor, records,
      [&](const TagOpRow& op, bool agrees, const std::optional<std::string>& cursor,
          const std::vector<const wire::Entry*>& live) -> CloudStatusResult {
        if (!agrees) {
          auto rebased = rebase_tag_op(conn, op, cursor, live, now_ms);
          if (!rebased) return std::unexpected(rebased.error());
          if (!*rebased) return {};
          auto again = tag_op_agrees(conn, op, cursor, live);
          if (!again) return std::unexpected(again.error());
          // Not expected once rebuilt; the operation then waits for the next snapshot rather than going on a guess.
          if (!*again) return {};
        }
        return exec(conn, kStampHead, op.seq, *cursor);
      });
}

CloudResult<bool> mark_tag_members_for_refresh(sql::Connection& conn, const wire::Record& record,
                                               std::optional<std::int64_t> bound) {
  const std::string& id = record_id(record);
  std::int64_t seq = 0;
  std::string local_id;
  {
    auto stmt = sql::query(conn, kOldestMemberRow, id, bound);
    if (!stmt) return cloud_fail(Io);
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) return false;
    auto got_seq = stmt->get_int(0);
    auto got_local = stmt->get_text(1);
    if (!got_seq || !got_local) return cloud_fail(Io);
    seq = *got_seq;
    local_id = std::move(*got_local);
  }
  // The operation itself settles against a later snapshot; a held member is no matter of its own for the person.
  if (auto flagged = exec(conn, kFlagMember, seq, local_id); !flagged) return std::unexpected(flagged.error());
  return true;
}

}  // namespace tw
