#include "cloud/pull/tag_cursors.hpp"

#include <utility>
#include <vector>

#include "cloud/apply/remote_revisions.hpp"
#include "cloud/wire/record_compare.hpp"
#include "cloud/wire/stored_json.hpp"
#include "cloud/wire/sync_conflicts.hpp"
#include "core/sha256.hpp"

namespace tw {
namespace {

using enum CloudErrorCode;

constexpr std::string_view kAppliedOps =
    "SELECT seq, local_id, tag_cursor FROM cloud_outbox\n"
    "         WHERE kind = 'tag' AND tag_cursor IS NOT NULL AND blocked = 0";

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

constexpr std::string_view kStampHead = "UPDATE cloud_outbox SET expected_head = ?2 WHERE seq = ?1";
constexpr std::string_view kBlock = "UPDATE cloud_outbox SET blocked = 1 WHERE seq = ?1";

constexpr std::string_view kOldestMemberRow =
    "SELECT t.seq, t.local_id, q.blocked FROM cloud_outbox_tag_members t\n"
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

bool ascii_without_capitals(std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte > 127 || (ch >= 'A' && ch <= 'Z')) return false;
  }
  return true;
}

// The operation is blocked as a whole: its own conflict, no projection.
CloudStatusResult block_tag_op(sql::Connection& conn, std::int64_t seq, const std::string& local_id) {
  if (auto recorded = record_conflict(conn, local_id, local_id, ConflictCode::HeadCursorMismatch); !recorded) {
    return recorded;
  }
  return exec(conn, kBlock, seq);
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

// Confirms one member against its pulled record; false after recording the member's conflict.
CloudResult<bool> confirm_member(sql::Connection& conn, const AppliedMember& member, const wire::Record* record,
                                 bool reached) {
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
  if (auto recorded =
          record_conflict(conn, member.local_id, member.remote_id, ConflictCode::HeadCursorMismatch, record);
      !recorded) {
    return std::unexpected(recorded.error());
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

// Whether the operation's members are exactly the snapshot's holders of its tag, as they were when it was queued.
CloudResult<bool> tag_op_agrees(sql::Connection& conn, const TagOpRow& op, const std::optional<std::string>& cursor,
                                std::span<const wire::Entry* const> live) {
  auto action = parse_stored_json(op.action);
  if (!action) return std::unexpected(action.error());
  const auto source = action->is_object() ? action->find("sourceTag") : action->end();
  if (!action->is_object() || source == action->end() || !source->is_string()) return false;
  if (!cursor || sha256_hex(op.action) != op.action_digest) return false;
  for (const wire::Entry* entry : live) {
    if (entry->sealed_locked) return false;
    for (const wire::Tag& tag : entry->tags) {
      if (!tag.tag_key) return false;
    }
  }
  const auto& source_tag = source->get_ref<const std::string&>();
  std::string key;
  if (const wire::Tag* tag = find_tag_in_members(live, source_tag); tag != nullptr) {
    key = *tag->tag_key;
  } else if (ascii_without_capitals(source_tag)) {
    key = source_tag;
  } else {
    return false;
  }
  const auto holders = entries_with_tag(live, key);
  auto members = preview_members(conn, op.seq);
  if (!members) return std::unexpected(members.error());
  for (const PreviewMember& member : *members) {
    if (!member_agrees(member, holders)) return false;
  }
  return members->size() == holders.size();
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
    bool all = true;
    for (const AppliedMember& member : *members) {
      const auto found = by_id.find(member.remote_id);
      auto confirmed = confirm_member(conn, member, found == by_id.end() ? nullptr : found->second, reached);
      if (!confirmed) return std::unexpected(confirmed.error());
      all = all && *confirmed;
    }
    if (all) {
      if (auto finished = finish_tag_op(conn, op.seq); !finished) return finished;
    } else if (auto blocked = block_tag_op(conn, op.seq, op.local_id); !blocked) {
      return blocked;
    }
  }
  return {};
}

CloudStatusResult preview_tag_ops(sql::Connection& conn, const std::optional<UuidBytes>& to_cursor,
                                  std::span<const wire::Record> records) {
  std::vector<TagOpRow> ops;
  {
    auto stmt = sql::query(conn, kUnsentOps);
    if (!stmt) return cloud_fail(Io);
    auto read = each_row(*stmt, [&]() -> CloudStatusResult {
      auto row = read_tag_member_row(*stmt);
      if (!row) return std::unexpected(row.error());
      ops.push_back(std::move(*row));
      return {};
    });
    if (!read) return read;
  }
  if (ops.empty()) return {};
  std::vector<const wire::Entry*> live;
  for (const wire::Record& record : records) {
    const auto* entry = std::get_if<wire::Entry>(&record);
    if (entry != nullptr && !entry->deleted_at) live.push_back(entry);
  }
  const std::optional<std::string> cursor = optional_display_text(to_cursor);
  for (const TagOpRow& op : ops) {
    auto agrees = tag_op_agrees(conn, op, cursor, live);
    if (!agrees) return std::unexpected(agrees.error());
    if (*agrees) {
      if (auto stamped = exec(conn, kStampHead, op.seq, *cursor); !stamped) return stamped;
    } else if (auto blocked = block_tag_op(conn, op.seq, op.local_id); !blocked) {
      return blocked;
    }
  }
  return {};
}

CloudResult<bool> mark_tag_members_for_refresh(sql::Connection& conn, const wire::Record& record,
                                               std::optional<std::int64_t> bound) {
  const std::string& id = record_id(record);
  std::int64_t seq = 0;
  std::string local_id;
  bool blocked = false;
  {
    auto stmt = sql::query(conn, kOldestMemberRow, id, bound);
    if (!stmt) return cloud_fail(Io);
    auto row = stmt->step();
    if (!row) return cloud_fail(Io);
    if (!*row) return false;
    auto got_seq = stmt->get_int(0);
    auto got_local = stmt->get_text(1);
    auto got_blocked = stmt->get_int(2);
    if (!got_seq || !got_local || !got_blocked) return cloud_fail(Io);
    seq = *got_seq;
    local_id = std::move(*got_local);
    blocked = *got_blocked != 0;
  }
  if (auto flagged = exec(conn, kFlagMember, seq, local_id); !flagged) return std::unexpected(flagged.error());
  if (blocked) {
    if (auto recorded = record_conflict(conn, local_id, id, ConflictCode::HeadCursorMismatch, &record); !recorded) {
      return std::unexpected(recorded.error());
    }
  }
  return true;
}

}  // namespace tw
