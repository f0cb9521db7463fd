/*
 * Fills a fresh data folder with a synthetic journal for benchmarks. The program's own
 * open_database creates the database, then a raw SQLite connection inserts tags, entries, tag
 * links and optional attachment files inside one transaction that is committed at the end. A
 * single fixed-seed mt19937_64 drives every random choice, and TextMaker draws from that same
 * generator, so a given spec and now always yield the same rows, while adding or reordering any
 * draw shifts every row after it. Stmt objects are prepared once, then rebound and rerun for each
 * row.
 */
#include "journal_gen.hpp"

#include <sqlite3.h>

#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <cstdio>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "db/key_ends.hpp"
#include "db/tw_lower.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kDayMs = 86'400'000;
// Bounds both the random past span of ordinary entries (3650 days, leap days ignored) and how many
// distinct days journal entries may take.
constexpr std::int64_t kYearsBack = 10;

// Common characters for the Chinese filler text.
constexpr std::string_view kHanzi =
    "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可也你说产种面而方后多定行学法所民"
    "得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还因由其些然"
    "前外天政四日那社义事平形相全表间样与关各重新线内数正心反明看原又么利比或但质气第向道命此变条只没结解问意建"
    "月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级少图"
    "山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领"
    "七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具";
constexpr std::array<std::string_view, 24> kEnglish = {
    "morning", "walk",   "river",  "friends", "quiet",  "window", "letter", "garden", "train",  "winter",
    "summer",  "city",   "music",  "dinner",  "plans",  "book",   "rain",   "mountain", "sunlight", "school",
    "family",  "market", "ocean",  "journey"};

// Packs n into a UUID-shaped text with version digit 7 and variant digit 8, and carries the 12-bit
// salt in the fourth group so entries (0x5a5) and attachments (0xa77) get different ids for the
// same n; n=1 with salt 0x5a5 gives "01900000-0000-7001-85a5-00009e3779b1".
std::string uuid_text(std::int64_t n, unsigned salt) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%08x-%04x-7%03x-8%03x-%012llx", static_cast<unsigned>(0x01900000 + (n >> 24)),
                static_cast<unsigned>((n >> 8) & 0xffff), static_cast<unsigned>(n & 0xfff), salt & 0xfff,
                static_cast<unsigned long long>(n * 2654435761ULL & 0xffffffffffffULL));
  return buffer;
}

// Owns one prepared statement; the binders return *this so they chain, and run steps the statement
// to completion, then resets it so it can be rebound for the next row.
class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("prepare: ") + sqlite3_errmsg(db));
    }
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt& text(int i, std::string_view v) {
    // SQLITE_TRANSIENT makes SQLite copy the text, so the bound view may point into a string that
    // dies before run.
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Stmt& null(int i) {
    sqlite3_bind_null(stmt_, i);
    return *this;
  }
  void run() {
    int rc;
    while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("step: ") + sqlite3_errmsg(db_));
    // Reset does not clear bindings, so a slot that is not rebound keeps the previous row's value.
    sqlite3_reset(stmt_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

// Runs one or more semicolon-separated statements, frees SQLite's message and throws with the
// failing SQL text.
void exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    std::string text = message != nullptr ? message : "?";
    sqlite3_free(message);
    throw std::runtime_error(std::string(sql) + ": " + text);
  }
}

class TextMaker {
 public:
  explicit TextMaker(std::mt19937_64& rng) : rng_(rng) {
    for (std::size_t i = 0; i < kHanzi.size();) {
      // Lead bytes of 0xE0 and above start three-byte UTF-8 sequences; the views point into the
      // constexpr literal, so they stay valid.
      const std::size_t len = (static_cast<unsigned char>(kHanzi[i]) >= 0xE0) ? 3 : 1;
      hanzi_.push_back(kHanzi.substr(i, len));
      i += len;
    }
  }

  std::string chinese(int chars) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, hanzi_.size() - 1);
    for (int i = 0; i < chars; ++i) {
      // Adds a full stop before every 23rd character, so the output holds chars + (chars-1)/23
      // characters: 47 gives two stops, before indexes 23 and 46.
      if (i > 0 && i % 23 == 0) out += "。";
      out += hanzi_[pick(rng_)];
    }
    return out;
  }

  std::string english(int words) {
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, kEnglish.size() - 1);
    for (int i = 0; i < words; ++i) {
      if (i > 0) out += ' ';
      out += kEnglish[pick(rng_)];
    }
    return out;
  }

 private:
  std::mt19937_64& rng_;
  std::vector<std::string_view> hanzi_;
};

struct KindInfo {
  const char* kind;
  const char* dimension;
};
// Kind to dimension for ordinary entries; "journal" is absent because it is chosen separately with
// its own date rules.
constexpr std::array<KindInfo, 11> kKinds = {{{"experience", "past"},
                                              {"memory", "past"},
                                              {"decision", "past"},
                                              {"reflection", "past"},
                                              {"review", "past"},
                                              {"mood", "present"},
                                              {"thought", "present"},
                                              {"moment", "present"},
                                              {"dream", "future"},
                                              {"goal", "future"},
                                              {"letter", "future"}}};

}  // namespace

void build_journal(const fs::path& data_dir, const JournalSpec& spec, std::int64_t now) {
  fs::create_directories(data_dir);
  {
    // The block ends this handle's life before the raw connection opens the same database file.
    auto opened = tw::open_database(data_dir, false);
    if (!opened) throw std::runtime_error("open_database: " + opened.error().display());
  }
  auto conn = tw::sql::Connection::open(data_dir / tw::kDatabaseFileName);
  if (!conn) throw std::runtime_error("open: " + conn.error().display());
  sqlite3* db = conn->handle();
  // WAL with synchronous OFF favours insert speed over durability; a negative cache_size is in
  // KiB, so -262144 is 256 MiB.
  exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = OFF; PRAGMA foreign_keys = ON; PRAGMA cache_size = -262144");
  if (auto registered = tw::register_journal_functions(*conn); !registered) throw std::runtime_error("tw_lower");

  std::mt19937_64 rng(20240611);
  TextMaker text(rng);
  exec(db, "BEGIN");
  // ?5 fills both body and body_text, and ?12 fills both created_at and updated_at.
  Stmt insert(db,
              "INSERT INTO entries (id, dimension, kind, title, body, body_format, body_text, occurred_at, "
              "occurred_precision, local_date, mood, status, unlock_at, starred, parent_id, created_at, updated_at, "
              "deleted_at) VALUES (?1, ?2, ?3, ?4, ?5, 'plain', ?5, ?6, 'minute', ?7, ?8, ?9, ?10, ?11, NULL, ?12, "
              "?12, ?13)");
  Stmt untrash(db, "UPDATE entries SET deleted_at = NULL WHERE seq = ?1");
  Stmt insert_tag(db, "INSERT INTO tags (id, name, created_at) VALUES (?1, ?2, ?3)");
  // OR IGNORE lets repeat Zipf draws of one tag for one entry pass without aborting, provided the
  // table rejects duplicate pairs.
  Stmt link(db, "INSERT OR IGNORE INTO entry_tags (entry_id, tag_id, display_name) VALUES (?1, ?2, ?3)");

  // Tag ids 1..5 are the named ones; 6.. the Zipf-distributed everyday tags.
  const std::array<const char*, 5> named = {kRareTag, kCommonTag, kRenameTag, kDeleteTagA, kDeleteTagB};
  for (std::size_t i = 0; i < named.size(); ++i) insert_tag.integer(1, static_cast<std::int64_t>(i + 1)).text(2, named[i]).integer(3, now).run();
  constexpr int kEverydayTags = 300;
  std::vector<std::string> everyday;
  for (int i = 0; i < kEverydayTags; ++i) {
    // Even indexes get Chinese names and odd ones ASCII names ("标签0", "tag1", ...), with ids 6 +
    // i.
    everyday.push_back(i % 2 == 0 ? "标签" + std::to_string(i) : "tag" + std::to_string(i));
    insert_tag.integer(1, 6 + i).text(2, everyday.back()).integer(3, now).run();
  }
  std::vector<double> weights;
  // Weights 1/(i+1) sum to about 6.28, so index 0 is drawn about 16% of the time and index 299
  // about 0.05%.
  for (int i = 0; i < kEverydayTags; ++i) weights.push_back(1.0 / (i + 1));
  std::discrete_distribution<int> zipf(weights.begin(), weights.end());

  std::uniform_real_distribution<double> unit(0, 1);
  const std::int64_t span = kYearsBack * 365 * kDayMs;
  // Spaces the 52 rare-tag entries evenly: with 10000 entries this is 192, tagging n = 192, 384,
  // ..., 9984; below 52 entries it is 1 and every entry gets the tag.
  const std::int64_t rare_every = std::max<std::int64_t>(1, spec.entries / 52);
  std::int64_t journal_days = 0;
  for (std::int64_t n = 1; n <= spec.entries; ++n) {
    const double roll = unit(rng);
    std::string kind, dimension;
    std::optional<std::string> local_date, status;
    std::optional<std::int64_t> mood, unlock_at;
    std::int64_t occurred = now - static_cast<std::int64_t>(unit(rng) * static_cast<double>(span));
    // About 5% become journal entries, each on the next earlier day, capped at 3650 so no day
    // repeats.
    if (roll < 0.05 && journal_days < kYearsBack * 365) {
      kind = "journal";
      dimension = "present";
      // Whole UTC days since the epoch: the first journal entry lands on now's day, the next one
      // on the day before.
      const std::int64_t day = (now / kDayMs) - journal_days++;
      occurred = day * kDayMs;
      char buffer[16];
      // Days become seconds for gmtime_r, which gives a UTC date in "YYYY-MM-DD" form that fits
      // the 16-byte buffer.
      const std::time_t t = static_cast<std::time_t>(day * 86400);
      std::tm tm{};
      gmtime_r(&t, &tm);
      std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &tm);
      local_date = buffer;
    } else {
      // The modulo keeps the index in 0..10 even if the product rounds up to 11.
      const KindInfo& info = kKinds[static_cast<std::size_t>(unit(rng) * kKinds.size()) % kKinds.size()];
      kind = info.kind;
      dimension = info.dimension;
      if (kind == "mood") mood = 1 + static_cast<std::int64_t>(unit(rng) * 5) % 5;
      if (kind == "dream" || kind == "goal") status = "active";
      if (kind == "letter") {
        if (unit(rng) < 0.5) {
          status = "sealed";
          // Sealed letters unlock 0 to 1094 whole days ahead, and their occurred time is moved to
          // that future moment.
          unlock_at = now + static_cast<std::int64_t>(unit(rng) * 3 * 365) * kDayMs;
          occurred = *unlock_at;
        } else {
          status = "draft";
        }
      }
    }
    const bool english = unit(rng) < 0.3;
    // Bodies are 30% English with 20 to 79 words, otherwise Chinese with 40 to 299 characters.
    std::string body = english ? text.english(20 + static_cast<int>(unit(rng) * 60))
                               : text.chinese(40 + static_cast<int>(unit(rng) * 260));
    if (unit(rng) < 0.01) body += std::string("，") + kShortTerm + "的计划";
    if (unit(rng) < 0.02) body += " coffee with friends";
    const std::string title = english ? text.english(3) : text.chinese(6);
    const std::string id = uuid_text(n, 0x5a5);
    const bool trashed = unit(rng) < 0.01;
    // Trashed rows get a deletion time within the last 20 days; every other row starts with now
    // and is cleared at the end of its iteration.
    const std::int64_t deleted_at = trashed ? now - static_cast<std::int64_t>(unit(rng) * 20 * kDayMs) : now;

    // Inserted as trashed and brought back after its tags, so the search row is built once.
    insert.text(1, id).text(2, dimension).text(3, kind).text(4, title).text(5, body).integer(6, occurred);
    // The null binds are needed because bindings persist across rows, and a mood or date from an
    // earlier row would otherwise carry over.
    local_date ? insert.text(7, *local_date) : insert.null(7);
    mood ? insert.integer(8, *mood) : insert.null(8);
    status ? insert.text(9, *status) : insert.null(9);
    unlock_at ? insert.integer(10, *unlock_at) : insert.null(10);
    insert.integer(11, unit(rng) < 0.05 ? 1 : 0).integer(12, occurred).integer(13, deleted_at).run();
    // seq is the rowid of the entry just inserted, which the untrash statement uses.
    const std::int64_t seq = sqlite3_last_insert_rowid(db);

    auto add_tag = [&](std::int64_t tag_id, std::string_view name) { link.text(1, id).integer(2, tag_id).text(3, name).run(); };
    if (n % rare_every == 0 && n / rare_every <= 52) add_tag(1, kRareTag);
    if (unit(rng) < 0.2) add_tag(2, kCommonTag);
    if (unit(rng) < 0.2) add_tag(3, kRenameTag);
    if (unit(rng) < 0.2) add_tag(4, kDeleteTagA);
    if (unit(rng) < 0.2) add_tag(5, kDeleteTagB);
    // Zero to three everyday tags per entry.
    const int count = static_cast<int>(unit(rng) * 4);
    for (int t = 0; t < count; ++t) {
      const int pick = zipf(rng);
      add_tag(6 + pick, everyday[static_cast<std::size_t>(pick)]);
    }
    if (!trashed) untrash.integer(1, seq).run();
    if (n % 100'000 == 0) std::fprintf(stderr, "  %lld entries\n", static_cast<long long>(n));
  }

  if (spec.image_bytes > 0) {
    // Random bytes behind a PNG signature; the export only checks sizes and digests against the rows.
    Stmt attach(db,
                "INSERT INTO attachments (id, entry_id, kind, file_name, original_name, mime, size_bytes, sha256, "
                "position, created_at) VALUES (?1, (SELECT id FROM entries WHERE seq = ?2), 'image', ?3, 'photo.png', "
                "'image/png', ?4, ?5, 0, ?6)");
    constexpr std::int64_t kImageSize = 512 * 1024;
    std::string bytes(kImageSize, '\0');
    // Writes ceil(image_bytes / 512 KiB) files: 1,000,000 bytes gives two files.
    for (std::int64_t i = 0; i * kImageSize < spec.image_bytes; ++i) {
      // Each file is refilled with fresh bytes, then its first eight are overwritten by the PNG
      // signature.
      for (auto& c : bytes) c = static_cast<char>(rng());
      std::memcpy(bytes.data(), "\x89PNG\r\n\x1a\n", 8);
      const std::string attachment_id = uuid_text(i + 1, 0xa77);
      const std::string file_name = attachment_id + ".png";
      std::ofstream(data_dir / tw::kAttachmentsFolderName / file_name, std::ios::binary) << bytes;
      // Attachments are spread over entries by seq: with 10000 entries, i = 0, 1, 2 go to 1, 7920
      // and 5839.
      attach.text(1, attachment_id).integer(2, 1 + (i * 7919) % spec.entries).text(3, file_name).integer(4, kImageSize);
      attach.text(5, tw::sha256_hex(bytes)).integer(6, now).run();
    }
  }
  exec(db, "COMMIT");
  // TRUNCATE copies the WAL back into the database file and empties it, so the folder's data sits
  // in the main file.
  exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace bench
