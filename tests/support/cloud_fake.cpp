/*
 * Runs an HTTPS fake of the cloud service on a loopback port, with a throwaway CA and server
 * certificate of its own. An acceptor thread hands each connection to a worker thread that reads
 * HTTP/1.1 requests and answers them in turn. Each answer logs the request, then uses a scripted
 * reply for its route, a storage reply from the blob store, or the reply modelled by handle, which
 * covers one-time-code sign-in, token refresh, profiles, device leases and the sync procedures.
 * One mutex guards all modelled state; public methods script replies, faults, hooks and lost
 * replies, move the clock and read state under it.
 */
#include "support/cloud_fake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <unordered_map>
#include <random>
#include <stdexcept>
#include <thread>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/uuid.hpp"
#include "support/cloud_library.hpp"

namespace tw::test {

namespace {

// ASCII letters only; every other byte, UTF-8 sequences included, passes unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer context lets extensions that refer to the issuer resolve against the signer.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  // A value the config parser rejects aborts certificate creation.
  if (ext == nullptr) throw std::runtime_error("extension");
  // The certificate keeps its own copy, so the local extension is freed.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca, long serial) {
  X509* cert = X509_new();
  // Version field 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour before now until a day after, so small clock differences do not fail
  // verification.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // Without an issuer the certificate names itself and is signed with issuer_key, which the caller
  // passes as the certificate's own key.
  X509_set_issuer_name(cert, issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer != nullptr ? issuer : cert;
  if (ca) {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    // The server is reached by IP, so the address goes in the subject alternative name, which
    // resend checks.
    add_ext(cert, signer, NID_subject_alt_name, "IP:127.0.0.1");
    add_ext(cert, signer, NID_ext_key_usage, "serverAuth");
  }
  X509_sign(cert, issuer_key, EVP_sha256());
  return cert;
}

std::string random_token(std::mt19937_64& rng, std::size_t length) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  // Only the 62 letters and digits, so tokens go into headers and JSON without escaping.
  for (std::size_t i = 0; i < length; ++i) out.push_back(kChars[rng() % 62]);
  return out;
}

struct User {
  std::string id;
  std::string email;
  std::optional<std::string> password;
  std::optional<std::pair<std::int64_t, std::string>> profile;  // uid, username
};

struct Device {
  std::string lease_id;
  std::string proof;
  std::int64_t lease_until = 0;
  bool revoked = false;
  // Head and floor cursors of the library as they stood at the last registration.
  std::string head;
  std::string floor;
};

struct Reply {
  int status = 200;
  Json body;  // discarded = no body
  std::vector<std::pair<std::string, std::string>> headers;
};

Reply json_reply(int status, Json body) { return Reply{status, std::move(body), {}}; }

// Ten minutes.
constexpr std::int64_t kPullSessionLifeMs = 10 * 60 * 1000;

struct PullSession {
  std::string user_id;
  std::vector<std::shared_ptr<const std::string>> items;  // frozen at page 1
  bool full = false;
  // The cursor the pull started from; empty for a full snapshot.
  std::optional<std::string> from;
  std::optional<std::string> to;
  std::int64_t page_size = 50;
  std::int64_t total_pages = 0;
  std::int64_t expires_at = 0;
};

// A scripted end of a pull session at one page: either a 400 error carrying the code, or a 200
// whose body holds only the code.
struct SessionEnd {
  std::int64_t page_no = 0;
  std::string code;
  bool in_ok_body = false;
};

// Absent text becomes JSON null.
Json opt_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

// Auth-shaped error body: numeric code plus error_code and msg.
Reply auth_error(int status, const std::string& error_code, const std::string& msg) {
  return json_reply(status, Json{{"code", status}, {"error_code", error_code}, {"msg", msg}});
}

// REST-shaped error body: text code, message, details and a null hint.
Reply rest_error(int status, const std::string& code, const std::string& message, Json details = nullptr) {
  return json_reply(status, Json{{"code", code}, {"message", message}, {"details", details}, {"hint", nullptr}});
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any other status still gets a reason phrase.
    default: return "Status";
  }
}

}  // namespace

std::optional<std::string> FakeRequest::header(std::string_view name) const {
  // Names compare ignoring ASCII case, and the first matching header wins.
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return std::nullopt;
}

// Parsed without exceptions: a body that is not JSON yields a discarded value.
Json FakeRequest::json() const { return Json::parse(body, nullptr, false); }

struct CloudFake::Impl {
  std::filesystem::path dir;
  std::filesystem::path ca_path;
  SSL_CTX* ctx = nullptr;
  SSL_CTX* client_ctx = nullptr;  // of `resend`, trusting the test CA
  int listen_fd = -1;
  int port = 0;
  std::atomic<bool> stopping{false};
  // Counts every accepted socket, stalled ones included, for connections().
  std::atomic<std::size_t> accepted{0};
  std::thread acceptor;
  // One thread per connection; a finished one is joined at the next accept, so a long run does not keep the
  // stacks of every connection it ever served.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers;

  // Guards the log, scripts and all modelled state below; mutable so const readers can lock it.
  mutable std::mutex mutex;
  // Wakes delayed or stalled replies as soon as the fake stops.
  std::condition_variable stop_cv;
  std::vector<FakeRequest> log;
  std::map<std::string, std::deque<ScriptedReply>> scripts;
  bool stall_next = false;
  // Milliseconds; stays fixed until set_now_ms or follow_wall_clock changes it.
  std::int64_t now = 1'700'000'000'000;
  std::optional<std::int64_t> wall_offset;  // set while the clock follows the wall clock

  // Brings `now` up to the wall clock when it follows it; called under the mutex before `now` is read.
  void tick() {
    if (!wall_offset) return;
    using namespace std::chrono;
    // Wall clock plus offset, so a negative offset runs the fake behind real time.
    now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() + *wall_offset;
  }
  // Thirty days in milliseconds.
  std::int64_t lease_duration = 30LL * 86400000;
  std::string content_mode = "plaintext";
  std::size_t registration_count = 0;
  // A fixed seed: the same order of calls yields the same tokens and codes.
  std::mt19937_64 rng{12345};
  std::map<std::string, std::string> codes;           // email -> code
  std::map<std::string, User> users;                  // id -> user
  std::map<std::string, std::pair<std::string, std::int64_t>> access;  // token -> user, expiry
  std::map<std::string, std::pair<std::string, bool>> refresh;         // token -> user, used
  std::map<std::pair<std::string, std::string>, Device> devices;
  // The first uid handed out; each new profile takes the next one.
  std::int64_t next_uid = 42;
  std::map<std::string, CloudLibrary> libraries;  // user id -> library
  std::map<std::string, PullSession> sessions;
  // Every acknowledged cursor per user and device, in order, repeats included.
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> acks;
  std::deque<SessionEnd> session_ends;
  std::optional<std::int64_t> forced_page_size;
  std::map<std::string, std::deque<std::function<void()>>> hooks;
  std::deque<OpFault> op_faults;
  std::map<std::string, int> lost_replies;  // route -> replies still to lose
  FakeBlobStore blobs;
  FakeImports imports;

  // Creates an empty library for a user seen for the first time.
  CloudLibrary& library(const std::string& user_id) { return libraries[user_id]; }

  // The lease of a leased call, checked as the service does.
  std::optional<Reply> lease_refusal(const std::string& user_id, const Json& body) {
    // A missing device id reads as the empty id, which finds only a device registered under that
    // id.
    auto it = devices.find({user_id, body.value("p_device_id", "")});
    if (it == devices.end()) return rest_error(400, "P0001", "LEASE_INVALID: unknown device");
    const Device& device = it->second;
    if (device.revoked) return rest_error(403, "P0001", "DEVICE_REVOKED: this device's access was withdrawn");
    if (device.lease_id != body.value("p_lease_id", "") || device.proof != body.value("p_lease_proof", "")) {
      return rest_error(400, "P0001", "LEASE_INVALID: unknown lease");
    }
    // A lease ending exactly at now already counts as expired, which expire_lease relies on.
    if (device.lease_until <= now) return rest_error(400, "P0001", "LEASE_EXPIRED: lease ran out");
    return std::nullopt;
  }

  Json page_reply(const std::string& session_id, const PullSession& session, std::int64_t page_no) {
    Json items = Json::array();
    // Page n covers items (n-1)*size to n*size-1: with size 50, page 3 is items 100 to 149, fewer
    // on the last page.
    const auto begin = static_cast<std::size_t>((page_no - 1) * session.page_size);
    for (std::size_t i = begin; i < session.items.size() && i < begin + static_cast<std::size_t>(session.page_size);
         ++i) {
      items.push_back(served_record(*session.items[i], now));
    }
    return Json{{"sessionId", session_id}, {"isFullSnapshot", session.full}, {"fromCursor", opt_text(session.from)},
                {"toCursor", opt_text(session.to)}, {"pageNo", page_no}, {"totalPages", session.total_pages},
                {"hasMore", page_no < session.total_pages}, {"items", std::move(items)}, {"serverNowMs", now}};
  }

  Reply sync_pull(const std::string& user_id, const Json& body) {
    if (auto refused = lease_refusal(user_id, body)) return *refused;
    const Json page_value = body.value("p_page_no", Json(nullptr));
    const Json limit_value = body.value("p_limit", Json(nullptr));
    if (!page_value.is_number_integer() || !limit_value.is_number_integer() || limit_value.get<std::int64_t>() < 1) {
      return rest_error(400, "22023", "INVALID_INPUT: p_page_no and p_limit");
    }
    const std::int64_t page_no = page_value.get<std::int64_t>();
    // Only the front scripted end is checked, by page number alone and before any session lookup,
    // so ends fire in the order queued.
    if (!session_ends.empty() && session_ends.front().page_no == page_no) {
      const SessionEnd end = session_ends.front();
      session_ends.pop_front();
      if (end.in_ok_body) return json_reply(200, Json{{"code", end.code}});
      return rest_error(400, "P0001", end.code + ": the pull session ended");
    }
    const Json session_value = body.value("p_session_id", Json(nullptr));
    if (!session_value.is_null()) {
      // A non-string id looks up the empty id, which finds nothing.
      auto it = sessions.find(session_value.is_string() ? session_value.get<std::string>() : "");
      // Unknown, foreign and expired sessions all get the same error.
      if (it == sessions.end() || it->second.user_id != user_id || it->second.expires_at <= now) {
        return rest_error(400, "P0001", "PULL_SESSION_EXPIRED: no such pull session");
      }
      if (page_no < 1 || page_no > it->second.total_pages) return rest_error(400, "22023", "INVALID_INPUT: page");
      return json_reply(200, page_reply(it->first, it->second, page_no));
    }
    // A pull without a session id starts a new session and must ask for page 1.
    if (page_no != 1) return rest_error(400, "22023", "INVALID_INPUT: a session starts at page 1");

    CloudLibrary& lib = library(user_id);
    const Json cursor_value = body.value("p_cursor", Json(nullptr));
    std::optional<std::string> cursor;
    if (cursor_value.is_string()) cursor = cursor_value.get<std::string>();
    PullSession session;
    session.user_id = user_id;
    // No cursor, or one the library does not know, gives a full snapshot instead of a delta.
    const auto known = cursor ? lib.index_of(*cursor) : std::nullopt;
    if (!known) {
      session.full = true;
      session.items = lib.changed_after(0);
      // An empty full snapshot without a cursor reports no toCursor; with a cursor it still
      // reports the head.
      if (!session.items.empty() || cursor) session.to = lib.head();
    } else {
      session.from = cursor;
      session.to = lib.head();
      // A delta holds only items changed after the cursor's position, and runs from the cursor to
      // the head.
      session.items = lib.changed_after(*known);
    }
    // A forced size overrides the client's limit and stays with this session for all its pages.
    session.page_size = forced_page_size.value_or(limit_value.get<std::int64_t>());
    // Ceiling division: 120 items at 50 per page give (120 + 49) / 50 = 3 pages.
    session.total_pages =
        static_cast<std::int64_t>((session.items.size() + session.page_size - 1) / session.page_size);
    // Nothing to page: the reply carries no session id and no session is stored.
    if (session.total_pages == 0) {
      return json_reply(200, Json{{"sessionId", nullptr}, {"isFullSnapshot", session.full},
                                  {"fromCursor", opt_text(session.from)}, {"toCursor", opt_text(session.to)},
                                  {"pageNo", 1}, {"totalPages", 0}, {"hasMore", false}, {"items", Json::array()},
                                  {"serverNowMs", now}});
    }
    session.expires_at = now + kPullSessionLifeMs;
    const std::string id = new_uuid_v7_text();
    // The stored copy is what later pages read, with its items frozen.
    auto& stored = sessions[id] = std::move(session);
    return json_reply(200, page_reply(id, stored, 1));
  }

  Reply bulk_import(const std::string& user_id, const Json& body) {
    if (auto refused = lease_refusal(user_id, body)) return *refused;
    // A missing payload is passed on as JSON null.
    FakeAnswer answer = imports.bulk_import(user_id, body.value("p_payload", Json()), now, library(user_id));
    return json_reply(answer.status, std::move(answer.body));
  }

  Reply ack_cursor(const std::string& user_id, const Json& body) {
    if (auto refused = lease_refusal(user_id, body)) return *refused;
    const CloudLibrary& lib = library(user_id);
    const std::string cursor = body.value("p_cursor", "");
    // Only cursors the library knows are accepted.
    if (!lib.index_of(cursor)) return rest_error(400, "22023", "INVALID_INPUT: unknown cursor");
    const std::string device_id = body.value("p_device_id", "");
    acks[{user_id, device_id}].push_back(cursor);
    return json_reply(200, Json{{"deviceId", device_id}, {"ackedCursor", cursor}});
  }

  // The scripted result for `op`, once, or none.
  std::optional<Json> op_fault(const Json& op) {
    for (auto it = op_faults.begin(); it != op_faults.end(); ++it) {
      const OpFault& fault = *it;
      // An empty match catches any op; otherwise the text must equal the op's opId or entryId.
      if (!fault.match.empty() && op.value("opId", Json(nullptr)) != Json(fault.match) &&
          op.value("entryId", Json(nullptr)) != Json(fault.match)) {
        continue;
      }
      Json result{{"opId", op.value("opId", Json(nullptr))},
                  {"status", fault.status},
                  {"code", fault.code},
                  {"sqlstate", fault.sqlstate.empty() ? Json(nullptr) : Json(fault.sqlstate)},
                  {"message", fault.message.empty() ? fault.code + ": scripted" : fault.message},
                  {"current", nullptr}};
      // Each fault is used up by the first op it matches.
      op_faults.erase(it);
      return result;
    }
    return std::nullopt;
  }

  Reply sync_push(const std::string& user_id, const Json& body) {
    if (auto refused = lease_refusal(user_id, body)) return *refused;
    const Json ops = body.value("p_ops", Json(nullptr));
    // Between 1 and 100 ops, else the whole call is refused and nothing is applied.
    if (!ops.is_array() || ops.empty() || ops.size() > 100) {
      return rest_error(400, "22023", "INVALID_INPUT: p_ops must hold 1 to 100 operations");
    }
    CloudLibrary& lib = library(user_id);
    // Added attachments take their projection from the blob store for the same user and entry.
    const CloudLibrary::AttachmentSource attachments = [&](const Json& op, const std::string& entry_id) {
      return blobs.projection_for_add(user_id, entry_id, op);
    };
    Json results = Json::array();
    for (const auto& op : ops) {
      auto fault = op_fault(op);
      // Each op is answered on its own, so a fault on one op leaves the others applied; results
      // keep the order of the ops.
      results.push_back(fault ? std::move(*fault) : lib.push_op(op, now, attachments));
    }
    return json_reply(200, Json{{"serverNowMs", now}, {"results", std::move(results)}});
  }

  Reply tag_ops(const std::string& user_id, const Json& body) {
    if (auto refused = lease_refusal(user_id, body)) return *refused;
    const Json op = body.value("p_op", Json(nullptr));
    if (!op.is_object()) return rest_error(400, "22023", "INVALID_INPUT: p_op must be one operation");
    auto fault = op_fault(op);
    Json result = fault ? std::move(*fault) : library(user_id).tag_op(op, now);
    // Faulted results carry the server time too.
    result["serverNowMs"] = now;
    return json_reply(200, std::move(result));
  }

  User* user_by_email(const std::string& email) {
    for (auto& [id, user] : users) {
      // Exact, case-sensitive email match; the first in id order wins.
      if (user.email == email) return &user;
    }
    return nullptr;
  }

  Json session_reply(const std::string& user_id, bool with_profile) {
    const std::string access_token = "at-" + random_token(rng, 24);
    const std::string refresh_token = "rt-" + random_token(rng, 24);
    // Access tokens live one hour; refresh tokens never expire but work once.
    access[access_token] = {user_id, now + 3600000};
    refresh[refresh_token] = {user_id, false};
    // expires_at is in seconds, expires_in is relative.
    Json body{{"access_token", access_token}, {"token_type", "bearer"}, {"expires_in", 3600},
              {"expires_at", now / 1000 + 3600}, {"refresh_token", refresh_token},
              {"user", Json{{"id", user_id}, {"aud", "authenticated"}, {"email", users[user_id].email}}}};
    if (with_profile) {
      const auto& profile = users[user_id].profile;
      // Only the identifier login asks for the profile, which is null when the user has none.
      body["profile"] = profile ? Json{{"uid", profile->first}, {"username", profile->second}} : Json(nullptr);
    }
    return body;
  }

  // The bearer's user, or none.
  std::optional<std::string> bearer(const FakeRequest& request) {
    auto header = request.header("Authorization");
    if (!header || !header->starts_with("Bearer ")) return std::nullopt;
    // The seven-character prefix is dropped; an unknown or expired token gives no user.
    auto it = access.find(header->substr(7));
    if (it == access.end() || it->second.second <= now) return std::nullopt;
    return it->second.first;
  }

  Json device_reply(const std::string& device_id, const Device& device, bool with_registration) {
    Json body{{"deviceId", device_id}, {"leaseId", device.lease_id}, {"leaseUntil", device.lease_until},
              {"serverNowMs", now}};
    // Only registration reveals the proof, cursors and content mode; renewals send lease id and
    // expiry.
    if (with_registration) {
      body["leaseProof"] = device.proof;
      body["headCursor"] = device.head;
      body["floorCursor"] = device.floor;
      body["contentMode"] = content_mode;
    }
    return body;
  }

  Reply handle(const FakeRequest& request) {
    // Every modelled route first needs this exact key, before the path is looked at.
    if (request.header("apikey") != std::optional<std::string>("test-anon-key")) {
      return json_reply(401, Json{{"message", "Invalid API key"}, {"hint", "Double check your Supabase `anon` key."}});
    }
    const std::string path = request.path();
    const Json body = request.json();
    if (path == "/auth/v1/otp") {
      const std::string email = body.value("email", "");
      const bool create = body.value("create_user", false);
      // An unknown address gets a code only when the request asks to create the user.
      if (user_by_email(email) == nullptr && !create) {
        return auth_error(422, "otp_disabled", "Signups not allowed for otp");
      }
      // Six digits, 100000 to 999999; a new request replaces any earlier code for the address.
      codes[email] = std::to_string(100000 + rng() % 900000);
      return json_reply(200, Json::object());
    }
    if (path == "/auth/v1/verify") {
      const std::string email = body.value("email", "");
      auto it = codes.find(email);
      if (it == codes.end() || it->second != body.value("token", "")) {
        return auth_error(403, "otp_expired", "Token has expired or is invalid");
      }
      // A code works once, and the first successful verify creates the user.
      codes.erase(it);
      User* user = user_by_email(email);
      if (user == nullptr) {
        const std::string id = new_uuid_v7_text();
        users[id] = User{id, email, std::nullopt, std::nullopt};
        user = &users[id];
      }
      return json_reply(200, session_reply(user->id, false));
    }
    if (path == "/auth/v1/token") {
      auto it = refresh.find(body.value("refresh_token", ""));
      if (it == refresh.end()) return auth_error(400, "refresh_token_not_found", "Invalid Refresh Token: Not Found");
      if (it->second.second) return auth_error(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      // The exchange marks this refresh token used and issues a new pair; earlier access tokens
      // stay valid.
      it->second.second = true;
      return json_reply(200, session_reply(it->second.first, false));
    }
    if (path == "/functions/v1/login-identifier") {
      const std::string identifier = body.value("identifier", "");
      for (auto& [id, user] : users) {
        if (!user.profile || !user.password) continue;
        // Usernames match ignoring case, uids as decimal text; users lacking a profile or password
        // never match.
        const bool match = lower(user.profile->second) == lower(identifier) ||
                           std::to_string(user.profile->first) == identifier;
        if (match && *user.password == body.value("password", "")) return json_reply(200, session_reply(id, true));
      }
      return json_reply(400, Json{{"error", "invalid_credentials"}, {"message", "Invalid login credentials"}});
    }
    if (path == "/auth/v1/user" || path == "/auth/v1/logout" || path.starts_with("/rest/v1/rpc/")) {
      auto user_id = bearer(request);
      if (!user_id) {
        // Missing, unknown or expired tokens get the REST shape on RPC paths and the auth shape
        // elsewhere.
        if (path.starts_with("/rest/")) return rest_error(401, "PGRST301", "JWT expired");
        return auth_error(401, "bad_jwt", "invalid JWT: unable to parse or verify signature");
      }
      User& user = users[*user_id];
      if (path == "/auth/v1/logout") {
        // Logout ends every access token of the user, not only this one; refresh tokens stay
        // usable.
        for (auto it = access.begin(); it != access.end();) {
          it = it->second.first == *user_id ? access.erase(it) : std::next(it);
        }
        // A discarded body makes answer send no body and no content type.
        return Reply{204, Json(Json::value_t::discarded), {}};
      }
      if (path == "/auth/v1/user") {
        const std::string password = body.value("password", "");
        // The same-password check comes before the length check.
        if (user.password == password) {
          return auth_error(422, "same_password", "New password should be different from the old password.");
        }
        if (password.size() < 6) return auth_error(422, "weak_password", "Password should be at least 6 characters.");
        user.password = password;
        return json_reply(200, Json{{"id", user.id}, {"email", user.email}});
      }
      const std::string procedure = path.substr(std::string("/rest/v1/rpc/").size());
      if (procedure == "profile_me") {
        // A user without a profile gets JSON null, not an error.
        if (!user.profile) return json_reply(200, nullptr);
        return json_reply(200, Json{{"uid", user.profile->first}, {"username", user.profile->second}});
      }
      if (procedure == "check_username_available") {
        const std::string wanted = lower(body.value("p_username", ""));
        for (const auto& [id, other] : users) {
          if (other.profile && lower(other.profile->second) == wanted) return json_reply(200, false);
        }
        return json_reply(200, true);
      }
      if (procedure == "register_profile") {
        const std::string wanted = body.value("p_username", "");
        if (user.profile) return rest_error(409, "P0001", "PROFILE_ALREADY_EXISTS");
        for (const auto& [id, other] : users) {
          // Usernames are unique ignoring case; the new profile keeps the case it was given.
          if (other.profile && lower(other.profile->second) == lower(wanted)) {
            return rest_error(409, "23505", "duplicate key value violates unique constraint \"profiles_username_key\"",
                              "Key (username_lower)=(" + lower(wanted) + ") already exists.");
          }
        }
        user.profile = std::make_pair(next_uid++, wanted);
        return json_reply(200, Json{{"uid", user.profile->first}, {"username", wanted}});
      }
      if (procedure == "register_device") {
        const std::string device_id = body.value("p_device_id", "");
        // The device entry is created on first registration.
        Device& device = devices[{*user_id, device_id}];
        // A revoked device registers again only with p_reactivate, which clears the revocation.
        if (device.revoked && !body.value("p_reactivate", false)) {
          return rest_error(403, "P0001", "DEVICE_REVOKED: this device's access was withdrawn");
        }
        ++registration_count;
        device.revoked = false;
        // Each registration issues a new lease id and proof, so the previous lease stops passing
        // lease_refusal.
        device.lease_id = new_uuid_v7_text();
        device.proof = "proof-" + random_token(rng, 32);
        device.lease_until = now + lease_duration;
        // Cursors are captured now and sent only in this reply.
        device.head = library(*user_id).head();
        device.floor = library(*user_id).floor();
        return json_reply(200, device_reply(device_id, device, true));
      }
      if (procedure == "renew_lease") {
        // Renewal answers every refusal with 403, and a lease mismatch carries LEASE_INVALID as
        // its code; lease_refusal uses 400 except for revocation.
        auto it = devices.find({*user_id, body.value("p_device_id", "")});
        if (it == devices.end()) return rest_error(403, "P0001", "DEVICE_NOT_FOUND");
        Device& device = it->second;
        if (device.revoked) return rest_error(403, "P0001", "DEVICE_REVOKED: this device's access was withdrawn");
        if (device.lease_id != body.value("p_lease_id", "") || device.proof != body.value("p_lease_proof", "")) {
          return rest_error(403, "LEASE_INVALID", "LEASE_INVALID: unknown lease");
        }
        if (device.lease_until <= now) return rest_error(403, "P0001", "LEASE_EXPIRED: lease ran out");
        // The new expiry counts from now, not from the old expiry.
        device.lease_until = now + lease_duration;
        return json_reply(200, device_reply(it->first.second, device, false));
      }
      if (procedure == "request_upload_lease" || procedure == "blob_promote") {
        if (auto refused = lease_refusal(*user_id, body)) return *refused;
        // Blob procedures pass the same lease check, then the blob store writes the reply.
        const BlobReply reply = *blobs.rpc(*user_id, procedure, body, now);
        return json_reply(reply.status, Json::parse(reply.body));
      }
      if (procedure == "sync_pull") return sync_pull(*user_id, body);
      if (procedure == "ack_cursor") return ack_cursor(*user_id, body);
      if (procedure == "sync_push") return sync_push(*user_id, body);
      if (procedure == "tag_ops") return tag_ops(*user_id, body);
      if (procedure == "bulk_import") return bulk_import(*user_id, body);
      return rest_error(404, "PGRST202", "Could not find the function sync." + procedure + " in the schema cache");
    }
    return json_reply(404, Json{{"message", "no Route matched with those values"}});
  }

  // Waits until the connection has bytes to read; false when the fake stops first. A kept connection may idle
  // between requests for as long as its client likes.
  bool wait_readable(SSL* ssl, int fd) const {
    // SSL_pending covers bytes already decrypted into the TLS buffer, which a poll on the socket
    // cannot see; polling in 50 ms slices notices a stop within that time.
    while (SSL_pending(ssl) == 0 && !stopping.load()) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) return true;
    }
    // Buffered data is still read after a stop; otherwise a stop ends the wait.
    return !stopping.load() || SSL_pending(ssl) > 0;
  }

  bool read_request(SSL* ssl, int fd, FakeRequest& request) const {
    std::string data;
    char buffer[4096];
    std::size_t header_end = std::string::npos;
    // Reads until the blank line after the headers; anything read past it begins the body.
    while ((header_end = data.find("\r\n\r\n")) == std::string::npos) {
      if (!wait_readable(ssl, fd)) return false;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, header_end);
    std::string rest = data.substr(header_end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string first = head.substr(0, line_end);
    const auto s1 = first.find(' ');
    const auto s2 = first.find(' ', s1 + 1);
    request.method = first.substr(0, s1);
    // The protocol version after the target is not checked.
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    std::size_t length = 0;
    // Each pass takes the line after line_end; a head holding only the request line skips the
    // loop.
    while (line_end != std::string::npos && line_end < head.size()) {
      const std::size_t next = head.find("\r\n", line_end + 2);
      const std::string line = head.substr(line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      const auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(line.substr(0, colon), value);
        // Without a Content-Length the body is empty.
        if (lower(line.substr(0, colon)) == "content-length") length = std::stoul(value);
      }
      line_end = next;
    }
    while (rest.size() < length) {
      if (!wait_readable(ssl, fd)) return false;
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) return false;
      rest.append(buffer, static_cast<std::size_t>(n));
    }
    // Only the declared length is kept as the body.
    request.body = rest.substr(0, length);
    return true;
  }

  void wait_for_stop(int ms) {
    std::unique_lock lock(mutex);
    // Returns after ms or as soon as stopping is set; the destructor sets it under this mutex, so
    // the wake cannot be missed.
    stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return stopping.load(); });
  }

  // One connection: HTTP/1.1 kept alive, requests answered in turn until the client closes it, asks to close
  // it, a scripted reply is lost or cut off, or the fake stops.
  void serve(int fd) {
    bool stall = false;
    {
      std::lock_guard lock(mutex);
      // Each stall applies to exactly one connection, the first to reach this point after
      // stall_next_handshake.
      stall = std::exchange(stall_next, false);
    }
    if (stall) {
      // No handshake happens: the client's connection hangs until a minute passes or the fake
      // stops.
      wait_for_stop(60000);
      ::close(fd);
      return;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    // A failed handshake serves nothing; the socket is just closed.
    bool open = SSL_accept(ssl) == 1;
    while (open) {
      FakeRequest request;
      if (!read_request(ssl, fd, request)) break;
      // Requests on one connection are answered strictly in turn.
      open = answer(ssl, request);
    }
    SSL_free(ssl);
    ::close(fd);
  }

  // Answers one request; false when the connection ends with it.
  bool answer(SSL* ssl, const FakeRequest& request) {
    std::optional<ScriptedReply> scripted;
    Reply modelled;
    std::function<void()> hook;
    bool lose = false;
    {
      std::lock_guard lock(mutex);
      tick();
      // Every request is logged, whatever answers it.
      log.push_back(request);
      // The route key is method, one space and path, as used by script, on_next and lose_replies.
      const std::string route = request.method + " " + request.path();
      auto it = scripts.find(route);
      // Scripted replies come first and are used once each, in order.
      if (it != scripts.end() && !it->second.empty()) {
        scripted = std::move(it->second.front());
        it->second.pop_front();
      } else if (request.path().starts_with("/storage/v1/")) {
        // Before the key check of `handle`: a signed download carries neither the public key nor a bearer.
        const bool key_ok = request.header("apikey") == std::optional<std::string>("test-anon-key");
        BlobReply blob = blobs.storage(request, key_ok, bearer(request), now);
        scripted.emplace();
        scripted->status = blob.status;
        scripted->headers = {{"Content-Type", blob.content_type}};
        scripted->body = std::move(blob.body);
      } else {
        // handle runs and changes state even when its reply is then lost.
        modelled = handle(request);
        // Lost replies apply only to modelled replies, counting down per route.
        if (auto lost = lost_replies.find(route); lost != lost_replies.end() && lost->second > 0) {
          lose = true;
          --lost->second;
        }
      }
      if (auto h = hooks.find(route); h != hooks.end() && !h->second.empty()) {
        // One hook is taken per request of its route, whichever source answered it.
        hook = std::move(h->second.front());
        h->second.pop_front();
      }
    }
    // Runs outside the lock so the hook may call the fake's own methods, which take the same
    // mutex.
    if (hook) hook();
    if (lose) return false;  // the connection closes without a reply
    std::string body;
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    bool cut = false;
    if (scripted) {
      // The delay waits outside the lock, so other connections are served meanwhile, and it ends
      // early on stop.
      if (scripted->delay_ms > 0) wait_for_stop(scripted->delay_ms);
      status = scripted->status;
      body = scripted->body;
      headers = scripted->headers;
      cut = scripted->cut_body;
    } else {
      status = modelled.status;
      if (!modelled.body.is_discarded()) {
        body = modelled.body.dump();
        headers.emplace_back("Content-Type", "application/json");
      }
      headers.insert(headers.end(), modelled.headers.begin(), modelled.headers.end());
    }
    const auto asked = request.header("connection");
    // Kept alive unless the body is cut or the client asked to close.
    const bool keep = !cut && !(asked && lower(*asked) == "close");
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
    // Content-Length always states the full body, even when only half is sent.
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    if (!keep) out += "Connection: close\r\n";
    for (const auto& [key, value] : headers) out += key + ": " + value + "\r\n";
    out += "\r\n";
    // A cut sends half: for a 10-byte body the header says 10 and 5 bytes follow, then the
    // connection ends.
    out += cut ? body.substr(0, body.size() / 2) : body;
    const bool sent = SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size());
    // An orderly close only when not cut; a cut body ends without a close notice.
    if (!keep && !cut) SSL_shutdown(ssl);
    return keep && sent;
  }
};

CloudFake::CloudFake() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  // A client that stops reading (a body past its limit) closes the connection under the fake's write.
  ::signal(SIGPIPE, SIG_IGN);
  // mkdtemp replaces the trailing X's in place, giving a fresh directory.
  char pattern[] = "/tmp/tw-cloud-fake-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp");
  s.dir = pattern;
  s.ca_path = s.dir / "ca.pem";

  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  // A name of its own, so that a client may trust the CAs of two fakes at once.
  const std::string ca_name = "Tarnwick Test CA " + s.dir.filename().string();
  X509* ca = make_cert(ca_key, ca_name.c_str(), nullptr, ca_key, true, 1);
  X509* server = make_cert(server_key, "127.0.0.1", ca, ca_key, false, 2);
  FILE* file = std::fopen(s.ca_path.c_str(), "w");
  PEM_write_X509(file, ca);
  std::fclose(file);

  s.ctx = SSL_CTX_new(TLS_server_method());
  // TLS 1.2 or newer.
  SSL_CTX_set_min_proto_version(s.ctx, TLS1_2_VERSION);
  SSL_CTX_use_certificate(s.ctx, server);
  SSL_CTX_use_PrivateKey(s.ctx, server_key);
  s.client_ctx = SSL_CTX_new(TLS_client_method());
  // resend's client verifies the server against the test CA file alone.
  SSL_CTX_set_verify(s.client_ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(s.client_ctx, s.ca_path.c_str(), nullptr);
  // The server context holds its own references, so the local ones are released.
  X509_free(server);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);

  s.listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, read back below.
  addr.sin_port = 0;
  if (::bind(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listen_fd, 64) != 0) {
    throw std::runtime_error("listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(s.listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  s.port = ntohs(addr.sin_port);

  s.acceptor = std::thread([&s] {
    // Polls in 50 ms slices so a stop is noticed without blocking in accept.
    while (!s.stopping.load()) {
      pollfd p{s.listen_fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(s.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++s.accepted;
      // A reply goes out in several small writes (the record, the close notice): without this each waits for the
      // client's delayed acknowledgement of the one before.
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      std::lock_guard lock(s.mutex);
      // Joins and removes workers that have finished, under the mutex that guards the list.
      std::erase_if(s.workers, [](Impl::Worker& worker) {
        if (!worker.done->load()) return false;
        worker.thread.join();
        return true;
      });
      auto done = std::make_shared<std::atomic<bool>>(false);
      // The worker captures the shared Impl, which the destructor keeps alive until every worker
      // is joined.
      s.workers.push_back(Impl::Worker{std::thread([&s, fd, done] {
                                   s.serve(fd);
                                   // Set only after serve returns, so joining a done worker does
                                   // not block.
                                   done->store(true);
                                 }),
                                 done});
    }
  });
}

CloudFake::~CloudFake() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mutex);
    // Set under the mutex so a waiter in wait_for_stop cannot miss it between checking and
    // sleeping.
    s.stopping.store(true);
  }
  s.stop_cv.notify_all();
  // The acceptor is joined first, so no worker is added while the list is being joined.
  s.acceptor.join();
  // Workers end within their next 50 ms poll or sleep once stopping is set.
  for (auto& worker : s.workers) worker.thread.join();
  ::close(s.listen_fd);
  SSL_CTX_free(s.ctx);
  SSL_CTX_free(s.client_ctx);
  std::error_code ec;
  // Errors are ignored.
  std::filesystem::remove_all(s.dir, ec);
}

// An IP host, matching the address in the server certificate.
std::string CloudFake::url() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
const std::filesystem::path& CloudFake::ca_file() const { return impl_->ca_path; }

void CloudFake::script(const std::string& route, ScriptedReply reply) {
  std::lock_guard lock(impl_->mutex);
  // Replies queue per route and are used in order.
  impl_->scripts[route].push_back(std::move(reply));
}

std::size_t CloudFake::connections() const { return impl_->accepted.load(); }

void CloudFake::stall_next_handshake() {
  std::lock_guard lock(impl_->mutex);
  impl_->stall_next = true;
}

std::vector<FakeRequest> CloudFake::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeRequest> CloudFake::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  // Copies the log under the lock, then filters by path.
  for (auto& request : requests()) {
    if (request.path() == path) out.push_back(request);
  }
  return out;
}

void CloudFake::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

void CloudFake::set_now_ms(std::int64_t ms) {
  std::lock_guard lock(impl_->mutex);
  // Pins the clock: it no longer follows the wall clock.
  impl_->wall_offset.reset();
  impl_->now = ms;
}

void CloudFake::follow_wall_clock(std::int64_t offset_ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->wall_offset = offset_ms;
  // The new offset takes effect at once.
  impl_->tick();
}

std::int64_t CloudFake::now_ms() const {
  std::lock_guard lock(impl_->mutex);
  // Brought up to date before reading when following the wall clock.
  impl_->tick();
  return impl_->now;
}

std::optional<std::string> CloudFake::code_for(const std::string& email) const {
  std::lock_guard lock(impl_->mutex);
  // The latest code for the address; gone after a successful verify.
  auto it = impl_->codes.find(email);
  if (it == impl_->codes.end()) return std::nullopt;
  return it->second;
}

std::string CloudFake::add_user(const std::string& email, const std::string& username, const std::string& password) {
  std::lock_guard lock(impl_->mutex);
  const std::string id = new_uuid_v7_text();
  // Creates a complete user with password and profile, taking the next uid, without any sign-in.
  impl_->users[id] = User{id, email, password, std::make_pair(impl_->next_uid++, username)};
  return id;
}

void CloudFake::set_profile(const std::string& user_id, std::optional<std::pair<std::int64_t, std::string>> profile) {
  std::lock_guard lock(impl_->mutex);
  // An unknown id gets a new empty user holding this profile.
  impl_->users[user_id].profile = std::move(profile);
}

std::optional<std::string> CloudFake::password_of(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->users.find(user_id);
  if (it == impl_->users.end()) return std::nullopt;
  return it->second.password;
}

void CloudFake::revoke_device(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  // Creates the device entry when missing; it must then register with p_reactivate.
  impl_->devices[{user_id, device_id}].revoked = true;
}

std::optional<std::int64_t> CloudFake::lease_until(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->devices.find({user_id, device_id});
  if (it == impl_->devices.end()) return std::nullopt;
  return it->second.lease_until;
}

void CloudFake::set_lease_duration_ms(std::int64_t ms) {
  std::lock_guard lock(impl_->mutex);
  impl_->lease_duration = ms;
}

void CloudFake::set_content_mode(const std::string& mode) {
  std::lock_guard lock(impl_->mutex);
  impl_->content_mode = mode;
}

std::size_t CloudFake::registrations() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->registration_count;
}

void CloudFake::expire_lease(const std::string& user_id, const std::string& device_id) {
  std::lock_guard lock(impl_->mutex);
  impl_->tick();
  // Equal to now, which the lease checks already treat as expired.
  impl_->devices[{user_id, device_id}].lease_until = impl_->now;
}

std::optional<Json> CloudFake::put_record(const std::string& user_id, Json record) {
  std::lock_guard lock(impl_->mutex);
  return impl_->library(user_id).put(std::move(record));
}

std::vector<Json> CloudFake::records(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->libraries.find(user_id);
  // A user whose library was never touched has no records.
  if (it == impl_->libraries.end()) return {};
  std::vector<Json> out;
  // Every record in library order, from position zero.
  for (const auto& text : it->second.changed_after(0)) out.push_back(Json::parse(*text));
  return out;
}

std::optional<std::string> CloudFake::head_cursor(const std::string& user_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->libraries.find(user_id);
  // No library, no head.
  if (it == impl_->libraries.end()) return std::nullopt;
  return it->second.head();
}

std::vector<std::string> CloudFake::acked_cursors(const std::string& user_id, const std::string& device_id) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->acks.find({user_id, device_id});
  if (it == impl_->acks.end()) return {};
  return it->second;
}

void CloudFake::end_pull_session_at_page(std::int64_t page_no, const std::string& code, bool in_ok_body) {
  std::lock_guard lock(impl_->mutex);
  // Ends queue in order; each fires only when its page is the one asked for.
  impl_->session_ends.push_back(SessionEnd{page_no, code, in_ok_body});
}

void CloudFake::force_pull_page_size(std::optional<std::int64_t> size) {
  std::lock_guard lock(impl_->mutex);
  // Applies to sessions started afterwards; existing sessions keep their page size.
  impl_->forced_page_size = size;
}

FakeBlobStore& CloudFake::blobs() { return impl_->blobs; }
FakeImports& CloudFake::imports() { return impl_->imports; }

void CloudFake::on_next(const std::string& route, std::function<void()> hook) {
  std::lock_guard lock(impl_->mutex);
  // Hooks queue per route and each runs once.
  impl_->hooks[route].push_back(std::move(hook));
}

void CloudFake::fail_op(OpFault fault) {
  std::lock_guard lock(impl_->mutex);
  // Faults queue in order; each is taken by the first op it matches.
  impl_->op_faults.push_back(std::move(fault));
}

void CloudFake::lose_replies(const std::string& route, int count) {
  std::lock_guard lock(impl_->mutex);
  // The count adds to any still pending for the route.
  impl_->lost_replies[route] += count;
}

// Replays a logged request over a new connection and keeps only status and body; the fake logs and
// answers it like any other request.
CloudFake::PlainReply CloudFake::resend(const FakeRequest& request) const {
  PlainReply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(impl_->port));
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // On connect failure the reply stays as default-constructed.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return reply;
  }
  SSL* ssl = SSL_new(impl_->client_ctx);
  // Verifies the server certificate for IP 127.0.0.1.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) == 1) {
    std::string out = request.method + " " + request.target + " HTTP/1.1\r\n";
    for (const auto& [key, value] : request.headers) {
      // The original length and connection headers are replaced, so the length matches the body
      // and the server closes after replying.
      if (lower(key) != "content-length" && lower(key) != "connection") out += key + ": " + value + "\r\n";
    }
    out += "Content-Length: " + std::to_string(request.body.size()) + "\r\nConnection: close\r\n\r\n";
    out += request.body;
    std::string in;
    // Reads until the server closes the connection.
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size())) {
      char buffer[16384];
      int n = 0;
      while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) in.append(buffer, static_cast<std::size_t>(n));
    }
    const auto head_end = in.find("\r\n\r\n");
    if (in.starts_with("HTTP/1.1 ") && head_end != std::string::npos) {
      // The status is the number after the 9-character "HTTP/1.1 " prefix; the body is everything
      // after the head, with headers discarded.
      reply.status = std::atoi(in.c_str() + 9);
      reply.body = in.substr(head_end + 4);
    }
  }
  SSL_free(ssl);
  ::close(fd);
  return reply;
}

void CloudFake::reset_library(const std::string& user_id) {
  std::lock_guard lock(impl_->mutex);
  // Replaces the library with an empty one; devices, sessions and acks are kept.
  impl_->libraries[user_id] = CloudLibrary();
}

}  // namespace tw::test
