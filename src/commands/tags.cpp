#include "commands/tags.hpp"

#include <algorithm>
#include <array>
#include <map>

#include "core/unicode_text.hpp"
#include "db/tw_lower.hpp"
#include "journal/entries.hpp"
#include "journal/entry_queries.hpp"
#include "journal/entry_tags.hpp"
#include "journal/journal_frame.hpp"
#include "journal/tag_names.hpp"
#include "runtime/dispatcher.hpp"

namespace tw {

namespace {

constexpr std::size_t kMaxTagScalars = 40;

// The live visible entries that carry the tag with key ?1; the predicate's time is ?2.
std::string members_by_key_sql() {
  return "SELECT et.entry_id FROM entry_tags et JOIN tags t ON t.id = et.tag_id JOIN entries e ON e.id = "
         "et.entry_id WHERE tw_lower(t.name) = ?1 AND e.deleted_at IS NULL AND " +
         std::string(VISIBLE_ENTRY_PREDICATE);
}

// The live visible entries that carry a tag id. Both parameters are anonymous, so inside a larger statement they
// take the numbers after the ones the statement uses first: the tag id, then the predicate's time.
std::string members_by_id_sql() {
  return "SELECT et.entry_id FROM entry_tags et JOIN entries e ON e.id = et.entry_id WHERE et.tag_id = ? AND "
         "e.deleted_at IS NULL AND " +
         std::string(VISIBLE_ENTRY_PREDICATE);
}

// The tag list counts from the links to live entries that the schema keeps per tag (tag_live_counts): every link
// of a live entry that is not a sealed letter, plus the links of sealed letters whose unlock time has come, less
// the links of withheld entries among the first. Only the last two are read from the links, through the partial
// indexes of sealed letters and withheld entries. Both sets are small next to the links; the CROSS JOINs keep them
// the outer loop, reaching each one's links by the links' key, since the planner (no statistics) would rather walk
// every link in tag order for the GROUP BY and look each entry up: seconds on a journal of a million entries.
constexpr std::string_view kUnsealedLiveLinks = "SELECT tag_id, live - sealed FROM tag_live_counts WHERE live > 0";
constexpr std::string_view kOpenSealedLinks =
    "SELECT et.tag_id, count(*) FROM (\n"
    "  SELECT id FROM entries WHERE status = 'sealed' AND unsealed_at IS NULL AND unlock_at <= ?1 AND deleted_at IS NULL\n"
    "  UNION ALL\n"
    "  SELECT id FROM entries WHERE status = 'sealed' AND unsealed_at IS NOT NULL AND unlock_at <= ?1\n"
    "    AND deleted_at IS NULL\n"
    ") s CROSS JOIN entry_tags et ON et.entry_id = s.id\n"
    "WHERE NOT EXISTS (SELECT 1 FROM cloud_entry_map m WHERE m.local_id = s.id AND m.withheld = 1)\n"
    "GROUP BY et.tag_id";
constexpr std::string_view kWithheldUnsealedLinks =
    "SELECT et.tag_id, count(*) FROM cloud_entry_map m CROSS JOIN entries e ON e.id = m.local_id\n"
    "CROSS JOIN entry_tags et ON et.entry_id = e.id\n"
    "WHERE m.withheld = 1 AND e.deleted_at IS NULL AND e.status IS NOT 'sealed' GROUP BY et.tag_id";
// A tag's name in the list: the smallest spelling among its visible live entries, walked in the order of the
// (tag_id, display_name) index, so usually one row is read. ?1 is the tag id; the predicate's time takes ?2.
constexpr std::string_view kSmallestVisibleSpelling =
    "SELECT et.display_name FROM entry_tags et JOIN entries e ON e.id = et.entry_id\n"
    "WHERE et.tag_id = ?1 AND e.deleted_at IS NULL AND ";

// Adds `sign` times each (tag id, count) row of `sql` to `counts`.
Status add_tag_counts(sql::Connection& conn, std::string_view sql, std::span<const sql::Value> params,
                      std::int64_t sign, std::map<std::int64_t, std::int64_t>& counts) {
  auto stmt = conn.cached(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return bound;
  for (;;) {
    auto has_row = stmt->step();
    if (!has_row) return fail(std::move(has_row.error()));
    if (!*has_row) return {};
    auto tag_id = stmt->get_int(0);
    if (!tag_id) return fail(std::move(tag_id.error()));
    auto count = stmt->get_int(1);
    if (!count) return fail(std::move(count.error()));
    counts[*tag_id] += sign * *count;
  }
}

Status run(sql::Connection& conn, const std::string& sql, std::span<const sql::Value> params) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto bound = stmt->bind_values(params); !bound) return bound;
  return stmt->run();
}

}  // namespace

OrderedJson serialize_tag_count(const TagCount& tag) {
  OrderedJson json = OrderedJson::object();
  json["name"] = tag.name;
  json["count"] = tag.count;
  return json;
}

Result<std::string> tag_key(std::string_view name) { return tw_lower_text(trim_white_space(name)); }

Result<std::optional<std::int64_t>> find_tag_id(sql::Connection& conn, std::string_view key) {
  auto stmt = sql::query(conn, "SELECT id FROM tags WHERE tw_lower(name) = ?1", key);
  if (!stmt) return fail(std::move(stmt.error()));
  auto has_row = stmt->step();
  if (!has_row) return fail(std::move(has_row.error()));
  if (!*has_row) return std::optional<std::int64_t>{};
  auto id = stmt->get_int(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::int64_t>(*id);
}

Result<TagMember> load_tag_member(sql::Connection& conn, std::string_view entry_id) {
  auto dirty = sql::query_int(conn, "SELECT coalesce((SELECT dirty FROM cloud_entry_map WHERE local_id = ?1), 1)",
                              entry_id);
  if (!dirty) return fail(std::move(dirty.error()));
  auto names = load_entry_tag_names(conn, entry_id);
  if (!names) return fail(std::move(names.error()));
  return TagMember{std::string(entry_id), std::move(*names), *dirty != 0};
}

Result<std::vector<TagMember>> collect_tag_members(sql::Connection& conn, std::string_view query,
                                                   std::span<const sql::Value> params, bool details) {
  std::vector<std::string> ids;
  {
    auto stmt = conn.prepare(query);
    if (!stmt) return fail(std::move(stmt.error()));
    if (auto bound = stmt->bind_values(params); !bound) return fail(bound.error());
    for (;;) {
      auto has_row = stmt->step();
      if (!has_row) return fail(std::move(has_row.error()));
      if (!*has_row) break;
      auto id = stmt->get_text(0);
      if (!id) return fail(std::move(id.error()));
      ids.push_back(std::move(*id));
    }
  }
  std::vector<TagMember> members;
  members.reserve(ids.size());
  for (std::string& id : ids) {
    if (!details) {
      members.push_back(TagMember{std::move(id), {}, true});
      continue;
    }
    auto member = load_tag_member(conn, id);
    if (!member) return fail(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  return members;
}

Result<std::vector<TagCount>> list_tags_query(sql::Connection& conn, const Clock& clock) {
  const std::int64_t now = clock.now_unix_ms();
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Deferred);
  if (!tx) return fail(std::move(tx.error()));
  std::map<std::int64_t, std::int64_t> counts;
  if (auto added = add_tag_counts(conn, kUnsealedLiveLinks, {}, 1, counts); !added) return fail(added.error());
  const std::array<sql::Value, 1> at_now = {now};
  if (auto added = add_tag_counts(conn, kOpenSealedLinks, at_now, 1, counts); !added) return fail(added.error());
  if (auto added = add_tag_counts(conn, kWithheldUnsealedLinks, {}, -1, counts); !added) return fail(added.error());

  std::vector<TagCount> tags;
  const std::string name_sql = std::string(kSmallestVisibleSpelling) + std::string(VISIBLE_ENTRY_PREDICATE) +
                               " ORDER BY et.display_name LIMIT 1";
  for (const auto& [tag_id, count] : counts) {
    if (count <= 0) continue;
    auto name = sql::query_opt_text(conn, name_sql, tag_id, now);
    if (!name) return fail(std::move(name.error()));
    if (*name) tags.push_back(TagCount{std::move(**name), count});
  }
  std::ranges::sort(tags, [](const TagCount& a, const TagCount& b) {
    if (a.count != b.count) return a.count > b.count;
    return a.name < b.name;
  });
  if (auto committed = tx->commit(); !committed) return fail(committed.error());
  return tags;
}

Status rename_tag_tx(sql::Connection& conn, std::string_view from, std::string_view to, const Clock& clock) {
  const std::array<std::string, 1> requested = {std::string(to)};
  auto normalised = normalize_tag_names(requested);
  if (!normalised) return fail(std::move(normalised.error()));
  if (normalised->empty()) return fail(invalid_input("empty tag name"));
  const std::string target = std::move(normalised->front());

  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  const AppError unknown_source = AppError::not_found("tag " + std::string(from));

  auto source_key = tag_key(from);
  if (!source_key) return fail(std::move(source_key.error()));
  auto source_id = find_tag_id(conn, *source_key);
  if (!source_id) return fail(std::move(source_id.error()));
  if (!*source_id) return fail(unknown_source);
  const std::int64_t source = **source_id;

  const std::int64_t now = clock.now_unix_ms();
  const std::string members_sql = members_by_id_sql();
  const std::array<sql::Value, 2> member_params = {source, now};
  auto queuing = tag_ops_queued(conn);
  if (!queuing) return fail(std::move(queuing.error()));
  auto members = collect_tag_members(conn, members_sql, member_params, *queuing);
  if (!members) return fail(std::move(members.error()));
  // A tag that only trashed or hidden entries carry cannot be renamed from here.
  if (members->empty()) return fail(unknown_source);

  auto target_key = tag_key(target);
  if (!target_key) return fail(std::move(target_key.error()));
  auto existing = find_tag_id(conn, *target_key);
  if (!existing) return fail(std::move(existing.error()));
  auto target_id = tag_id_for_name(conn, target, now);
  if (!target_id) return fail(std::move(target_id.error()));

  if (*target_id == source) {
    // The same key: only the spelling the visible entries show changes; the tag keeps its first written name.
    const std::array<sql::Value, 4> params = {target, source, source, now};
    if (auto done = run(conn, "UPDATE entry_tags SET display_name = ?1 WHERE tag_id = ?2 AND entry_id IN (" +
                                  members_sql + ")",
                        params);
        !done) {
      return done;
    }
  } else {
    // An entry that already carries the target only loses its source association (it keeps its own association
    // and spelling); every other association is moved to the target in place, which re-labels it once instead of
    // inserting and deleting it (and leaves its search row for the search to read its tags from the links).
    const std::array<sql::Value, 4> doubled = {source, *target_id, source, now};
    if (auto done = run(conn,
                        "DELETE FROM entry_tags WHERE tag_id = ?1 AND EXISTS (SELECT 1 FROM entry_tags k WHERE "
                        "k.entry_id = entry_tags.entry_id AND k.tag_id = ?2) AND entry_id IN (" +
                            members_sql + ")",
                        doubled);
        !done) {
      return done;
    }
    // A moved association marks a mapped entry dirty like an inserted one, also where its spelling happens to stay.
    const std::array<sql::Value, 4> same_spelling = {source, target, source, now};
    if (auto done = run(conn,
                        "UPDATE cloud_entry_map SET dirty = 1 WHERE local_id IN (SELECT entry_id FROM entry_tags WHERE "
                        "tag_id = ?1 AND display_name = ?2 AND entry_id IN (" +
                            members_sql + "))",
                        same_spelling);
        !done) {
      return done;
    }
    const std::array<sql::Value, 5> moved = {*target_id, target, source, source, now};
    if (auto done = run(conn,
                        "UPDATE entry_tags SET tag_id = ?1, display_name = ?2 WHERE tag_id = ?3 AND entry_id IN (" +
                            members_sql + ")",
                        moved);
        !done) {
      return done;
    }
    const std::array<sql::Value, 1> swept = {source};
    if (auto done = run(conn, "DELETE FROM tags WHERE id = ?1 AND NOT EXISTS(SELECT 1 FROM entry_tags WHERE tag_id = ?1)",
                        swept);
        !done) {
      return done;
    }
  }

  Json action = Json::object();
  action["opType"] = (*existing && **existing != source) ? "tag_merge" : "tag_rename";
  action["sourceTag"] = std::string(trim_white_space(from));
  action["targetTag"] = target;
  if (auto queued = record_tag_op(conn, clock, action, *members); !queued) return queued;
  return tx->commit();
}

Status delete_tag_tx(sql::Connection& conn, std::string_view name, const Clock& clock) {
  auto tx = sql::Transaction::begin(conn, sql::TxKind::Immediate);
  if (!tx) return fail(std::move(tx.error()));
  auto key = tag_key(name);
  if (!key) return fail(std::move(key.error()));
  const std::int64_t now = clock.now_unix_ms();

  const std::array<sql::Value, 2> params = {*key, now};
  auto queuing = tag_ops_queued(conn);
  if (!queuing) return fail(std::move(queuing.error()));
  auto members = collect_tag_members(conn, members_by_key_sql(), params, *queuing);
  if (!members) return fail(std::move(members.error()));
  // Each of the tag's links looks its entry up, rather than a list of every visible entry being built first.
  if (auto done = run(conn,
                      "DELETE FROM entry_tags WHERE tag_id = (SELECT id FROM tags WHERE tw_lower(name) = ?1) AND "
                      "EXISTS (SELECT 1 FROM entries e WHERE e.id = entry_tags.entry_id AND e.deleted_at IS NULL AND " +
                          std::string(VISIBLE_ENTRY_PREDICATE) + ")",
                      params);
      !done) {
    return done;
  }
  // Trashed and hidden entries may still hold the tag; its row goes with the last association.
  auto swept = sql::execute(
      conn, "DELETE FROM tags WHERE tw_lower(name) = ?1 AND NOT EXISTS(SELECT 1 FROM entry_tags WHERE tag_id = tags.id)",
      *key);
  if (!swept) return fail(std::move(swept.error()));

  // A name no tag could have is not sent to the cloud.
  const std::string_view trimmed = trim_white_space(name);
  if (!trimmed.empty() && count_scalars(trimmed) <= kMaxTagScalars) {
    Json action = Json::object();
    action["opType"] = "tag_delete";
    action["sourceTag"] = std::string(trimmed);
    if (auto queued = record_tag_op(conn, clock, action, *members); !queued) return queued;
  }
  return tx->commit();
}

Answer list_tags_command(App& app, const Args&) {
  auto tags = run_journal_command(app, [&](JournalContext& ctx) { return list_tags_query(ctx.conn, ctx.clock); });
  if (!tags) return reject_error(tags.error());
  OrderedJson list = OrderedJson::array();
  for (const TagCount& tag : *tags) list.push_back(serialize_tag_count(tag));
  return resolve_json(list);
}

Answer rename_tag_command(App& app, const Args& args) {
  const std::string& from = args.text(0);
  const std::string& to = args.text(1);
  return respond_unit_result(
      run_journal_command(app, [&](JournalContext& ctx) { return rename_tag_tx(ctx.conn, from, to, ctx.clock); }));
}

Answer delete_tag_command(App& app, const Args& args) {
  const std::string& name = args.text(0);
  return respond_unit_result(
      run_journal_command(app, [&](JournalContext& ctx) { return delete_tag_tx(ctx.conn, name, ctx.clock); }));
}

}  // namespace tw
