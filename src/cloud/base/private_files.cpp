/*
 * Converts the cloud folder's data files and service replies to and from their in-memory forms.
 * Both data files go through `parse_data_file`, which enforces depth and duplicate-key rules while
 * parsing; small `read_*` helpers then return none for a missing or wrongly typed member, and a
 * parse fails as a whole when any required member fails. Secrets (tokens and the lease proof) are
 * wiped from temporaries, from the parsed DOM and in destructors, and `session_text` writes them
 * into one pre-sized buffer. Utilities for profile normalisation, lease usability, saturating
 * arithmetic and the nil UUID round out the file.
 */
#include "cloud/base/private_files.hpp"

#include <limits>
#include <vector>

#include "cloud/base/secret.hpp"
#include "core/json_writer.hpp"
#include "core/unicode_text.hpp"

namespace tw {

namespace {

// Counts objects and arrays together: the 129th open level fails the parse.
constexpr std::size_t kMaxDepth = 128;

// Parses a data file's text: one value, white space around it only, at most 128 levels, no key repeated within
// an object except directly inside the top-level member `revoked`, where the later value wins.
std::optional<Json> parse_data_file(std::string_view text) {
  // One per open object or array: the keys seen so far, whether repeats are allowed, and the
  // latest key, which tells the next child frame which member it belongs to.
  struct Frame {
    std::set<std::string> keys;
    bool allow_repeats = false;
    std::string last_key;
  };
  std::vector<Frame> frames;
  bool failed = false;
  // Only records failures; it keeps every element, so the parsed value is complete and `failed` is
  // checked afterwards.
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    (void)depth;
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        // The frame is still pushed so the matching end event pops it and the stack stays
        // balanced.
        if (frames.size() >= kMaxDepth) failed = true;
        Frame frame;
        // True only for an object opened while the top-level frame's latest key is "revoked", i.e.
        // the value of the top-level `revoked` member itself; deeper objects and arrays never
        // allow repeats.
        frame.allow_repeats = event == Json::parse_event_t::object_start && frames.size() == 1 &&
                              frames.front().last_key == "revoked";
        frames.push_back(std::move(frame));
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames.empty()) frames.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& frame = frames.back();
        const auto& key = parsed.get_ref<const std::string&>();
        // `insert` reports a repeat by returning false in `second`.
        if (!frame.keys.insert(key).second && !frame.allow_repeats) failed = true;
        frame.last_key = key;
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  };
  // With exceptions off, a syntax error yields a discarded value instead of throwing.
  Json value = Json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/false);
  if (failed || value.is_discarded()) return std::nullopt;
  return value;
}

const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<UuidBytes> read_uuid(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // A string that is not a valid UUID also gives none.
  return parse_uuid(value->get_ref<const std::string&>());
}

std::optional<bool> read_bool(const Json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> read_i64(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  // Non-negative integers can arrive as unsigned; those above the signed 64-bit maximum are
  // refused rather than wrapped. Floating-point numbers fall through to none.
  if (value->is_number_unsigned()) {
    const auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

std::optional<std::string> read_text(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// A stored profile: both members strings (the stored form is already normalised).
std::optional<CloudProfile> read_stored_profile(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto uid = read_text(member(value, "uid"));
  auto username = read_text(member(value, "username"));
  if (!uid || !username) return std::nullopt;
  return CloudProfile{std::move(*uid), std::move(*username)};
}

// Every member is required; a wrongly typed or unparsable one rejects the whole lease.
std::optional<Lease> read_lease(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Lease lease;
  auto id = read_uuid(member(value, "leaseId"));
  auto proof = read_text(member(value, "leaseProof"));
  auto until = read_i64(member(value, "leaseUntil"));
  auto head = read_uuid(member(value, "headCursor"));
  auto floor = read_uuid(member(value, "floorCursor"));
  auto offset = read_i64(member(value, "serverOffsetMs"));
  auto mode_text = read_text(member(value, "contentMode"));
  // An unknown mode string such as "E2EE" gives none and so rejects the lease.
  std::optional<ContentMode> mode = mode_text ? parse_content_mode(*mode_text) : std::nullopt;
  if (!id || !proof || !until || !head || !floor || !offset || !mode) {
    // The proof may have been read even though another member failed, so it is wiped before being
    // dropped.
    wipe_string(proof);
    return std::nullopt;
  }
  lease.lease_id = *id;
  lease.lease_proof = std::move(*proof);
  lease.lease_until = *until;
  lease.head_cursor = *head;
  lease.floor_cursor = *floor;
  lease.server_offset_ms = *offset;
  lease.content_mode = *mode;
  return lease;
}

OrderedJson profile_json(const std::optional<CloudProfile>& profile) {
  // No profile is written as JSON null, which `parse_session` reads back as none.
  if (!profile) return nullptr;
  OrderedJson object = OrderedJson::object();
  object["uid"] = profile->uid;
  object["username"] = profile->username;
  return object;
}

}  // namespace

// Wipes the proof when a lease is destroyed, including copies and moved-from objects.
Lease::~Lease() { wipe_string(lease_proof); }

Session::~Session() {
  wipe_string(access_token);
  wipe_string(refresh_token);
}

std::optional<ContentMode> parse_content_mode(std::string_view text) {
  if (text == "plaintext") return ContentMode::Plaintext;
  if (text == "e2ee") return ContentMode::E2ee;
  return std::nullopt;
}

// Any mode other than E2ee is written as "plaintext".
std::string_view content_mode_text(ContentMode mode) { return mode == ContentMode::E2ee ? "e2ee" : "plaintext"; }

std::optional<Settings> parse_settings(std::string_view text) {
  auto parsed = parse_data_file(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  auto device = read_uuid(member(root, "deviceId"));
  auto enabled = read_bool(member(root, "enabled"));
  const Json* revoked = member(root, "revoked");
  // Both `deviceId` and `enabled` are required, and `revoked` must be an object, though it may be
  // empty.
  if (!device || !enabled || revoked == nullptr || !revoked->is_object()) return std::nullopt;
  Settings settings;
  settings.device_id = *device;
  settings.enabled = *enabled;
  // When a project key was repeated, the parsed object already holds only the later value.
  for (const auto& [project, accounts] : revoked->items()) {
    if (!accounts.is_array()) return std::nullopt;
    // A set, so an account listed twice is kept once; any entry that is not a UUID string rejects
    // the whole file.
    std::set<UuidBytes> ids;
    for (const auto& account : accounts) {
      auto id = read_uuid(&account);
      if (!id) return std::nullopt;
      ids.insert(*id);
    }
    settings.revoked[project] = std::move(ids);
  }
  return settings;
}

// Seven members are required; `profile`, `profile_missing_confirmed` and `lease` are optional, but
// each one present must be valid.
std::optional<Session> parse_session(std::string_view text) {
  auto parsed = parse_data_file(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& root = *parsed;
  Session session;
  auto project = read_text(member(root, "project"));
  auto device = read_uuid(member(root, "device_id"));
  auto account = read_uuid(member(root, "account_id"));
  auto access = read_text(member(root, "access_token"));
  auto refresh = read_text(member(root, "refresh_token"));
  auto expires = read_i64(member(root, "expires_at"));
  auto reconcile = read_bool(member(root, "needs_reconciliation"));
  // The fields are moved into the session only when every required read succeeded; the later
  // checks run only while `ok` still holds.
  bool ok = project && device && account && access && refresh && expires && reconcile;
  if (ok) {
    session.project = std::move(*project);
    session.device_id = *device;
    session.account_id = *account;
    session.access_token = std::move(*access);
    session.refresh_token = std::move(*refresh);
    session.expires_at = *expires;
    session.needs_reconciliation = *reconcile;
  }
  if (ok) {
    // Absent or null means no profile; anything else must be an object with string `uid` and
    // `username`.
    if (const Json* profile = member(root, "profile"); profile != nullptr && !profile->is_null()) {
      session.profile = read_stored_profile(*profile);
      ok = session.profile.has_value();
    }
  }
  if (ok) {
    // Unlike the profile and lease, null here is not absent: `read_bool` refuses it and the file
    // fails. When the member is missing, the session keeps its default.
    if (const Json* confirmed = member(root, "profile_missing_confirmed"); confirmed != nullptr) {
      auto flag = read_bool(confirmed);
      ok = flag.has_value();
      if (flag) session.profile_missing_confirmed = *flag;
    }
  }
  if (ok) {
    // Absent or null means no lease; a present lease must pass `read_lease` in full.
    if (const Json* lease = member(root, "lease"); lease != nullptr && !lease->is_null()) {
      session.lease = read_lease(*lease);
      ok = session.lease.has_value();
    }
  }
  // The DOM held the secrets too: wipe its strings before it goes.
  for (const char* key : {"access_token", "refresh_token"}) {
    if (auto it = parsed->find(key); it != parsed->end() && it->is_string()) wipe_string(it->get_ref<std::string&>());
  }
  if (auto it = parsed->find("lease"); it != parsed->end() && it->is_object()) {
    if (auto proof = it->find("leaseProof"); proof != it->end() && proof->is_string()) {
      wipe_string(proof->get_ref<std::string&>());
    }
  }
  // Wipes the local optionals, which are emptied strings after a successful move but still hold
  // the tokens when the parse failed.
  wipe_string(access);
  wipe_string(refresh);
  if (!ok) return std::nullopt;
  return session;
}

std::string settings_text(const Settings& settings) {
  // OrderedJson keeps insertion order, so the members come out as written here, with projects in
  // the map's order.
  OrderedJson root = OrderedJson::object();
  root["deviceId"] = uuid_text(settings.device_id);
  root["enabled"] = settings.enabled;
  OrderedJson revoked = OrderedJson::object();
  for (const auto& [project, accounts] : settings.revoked) {
    OrderedJson list = OrderedJson::array();
    for (const auto& id : accounts) list.push_back(uuid_text(id));
    revoked[project] = std::move(list);
  }
  root["revoked"] = std::move(revoked);
  return json_text(root);
}

std::string session_text(const Session& session) {
  // Written by hand, without an intermediate DOM, into one buffer reserved for the longest text these values can
  // make (every character of a secret escaped as \u00XX): growing would leave copies of the secrets behind.
  const std::string profile = json_text(profile_json(session.profile));
  // The project text counts toward the size bound like a secret.
  const std::size_t secrets = session.project.size() + session.access_token.size() + session.refresh_token.size() +
                              (session.lease ? session.lease->lease_proof.size() : 0);
  std::string out;
  // Six bytes per secret character covers the longest escape. Example: a 10-character project,
  // 40-character access and refresh tokens and no lease give 90, so 1024 + profile length + 540
  // bytes are reserved.
  out.reserve(1024 + profile.size() + 6 * secrets);
  JsonWriter w(out);
  w.begin_object();
  w.key("project");
  w.string(session.project);
  w.key("device_id");
  w.string(uuid_text(session.device_id));
  w.key("account_id");
  w.string(uuid_text(session.account_id));
  w.key("access_token");
  w.string(session.access_token);
  w.key("refresh_token");
  w.string(session.refresh_token);
  w.key("expires_at");
  w.integer(session.expires_at);
  w.key("profile");
  w.value(profile_json(session.profile));
  w.key("profile_missing_confirmed");
  w.boolean(session.profile_missing_confirmed);
  w.key("lease");
  if (session.lease) {
    const Lease& lease = *session.lease;
    w.begin_object();
    w.key("leaseId");
    w.string(uuid_text(lease.lease_id));
    w.key("leaseProof");
    w.string(lease.lease_proof);
    w.key("leaseUntil");
    w.integer(lease.lease_until);
    w.key("headCursor");
    w.string(uuid_text(lease.head_cursor));
    w.key("floorCursor");
    w.string(uuid_text(lease.floor_cursor));
    w.key("serverOffsetMs");
    w.integer(lease.server_offset_ms);
    w.key("contentMode");
    w.string(content_mode_text(lease.content_mode));
    w.end_object();
  } else {
    w.null();
  }
  w.key("needs_reconciliation");
  w.boolean(session.needs_reconciliation);
  w.end_object();
  return out;
}

// Reads a profile from a service reply: `uid` may be a positive integer or a string of decimal
// digits, at most the signed 64-bit maximum, and `username` must be a non-empty string.
CloudResult<CloudProfile> parse_cloud_profile(const Json& value) {
  const auto bad = cloud_fail(CloudErrorCode::CloudReplyUnreadable);
  if (!value.is_object()) return bad;
  const Json* uid = member(value, "uid");
  if (uid == nullptr) return bad;
  std::string digits;
  if (uid->is_number_integer() || uid->is_number_unsigned()) {
    if (uid->is_number_unsigned()) {
      const auto u = uid->get<std::uint64_t>();
      if (u == 0 || u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return bad;
      digits = std::to_string(u);
    } else {
      const auto i = uid->get<std::int64_t>();
      // Zero and negative integers are refused.
      if (i < 1) return bad;
      digits = std::to_string(i);
    }
  } else if (uid->is_string()) {
    const auto& text = uid->get_ref<const std::string&>();
    if (text.empty()) return bad;
    for (char c : text) {
      // Only ASCII digits are accepted, so signs, spaces and decimal points are refused.
      if (c < '0' || c > '9') return bad;
    }
    // Leading zeros are dropped before the range check. An all-zero string is refused as zero.
    const std::size_t first = text.find_first_not_of('0');
    if (first == std::string::npos) return bad;  // zero
    digits = text.substr(first);
    const std::string max = std::to_string(std::numeric_limits<std::int64_t>::max());
    // With equal lengths, string comparison matches numeric order, so "9223372036854775808" is
    // refused.
    if (digits.size() > max.size() || (digits.size() == max.size() && digits > max)) return bad;
  } else {
    return bad;
  }
  // The uid is padded to at least five digits. Example: 42 or "0042" becomes "00042"; "123456"
  // stays as it is.
  if (digits.size() < 5) digits.insert(0, 5 - digits.size(), '0');
  const Json* username = member(value, "username");
  if (username == nullptr || !username->is_string() || username->get_ref<const std::string&>().empty()) return bad;
  return CloudProfile{std::move(digits), username->get<std::string>()};
}

// A lease counts only when its id is not the nil UUID and its proof is not empty or all white
// space; otherwise callers get nullptr.
const Lease* usable_lease(const std::optional<Lease>& lease) {
  if (!lease || is_nil_uuid(lease->lease_id)) return nullptr;
  if (trim_white_space(lease->lease_proof).empty()) return nullptr;
  return &*lease;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  // Addition can only overflow when both values have the same sign, so the sign of `b` shows the
  // direction. Example: max + 1 gives max, and min + -1 gives min.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_sub_overflow(a, b, &out)) {
    // Subtracting a negative number can only overflow upward. Example: min - 1 gives min, and max
    // - -1 gives max.
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) {
    // Matching signs give a positive true product, so the result saturates at max; otherwise it
    // saturates at min. Example: min * -1 gives max.
    return (a < 0) == (b < 0) ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

// True only when all bytes are zero.
bool is_nil_uuid(const UuidBytes& id) {
  for (auto b : id) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace tw
