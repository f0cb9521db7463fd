/*
 * Keeps, per account, uploaded objects by key and promoted blobs by SHA-256, plus shared maps of
 * upload leases and sign tokens, all behind one mutex. The entry points `rpc` and `storage` take
 * the lock and dispatch to the private handlers, which rely on it being held; the test helpers
 * lock on their own. An attachment normally goes through request_upload_lease, an upload to the
 * lease's versioned or canonical key, then blob_promote, which checks the stored bytes against the
 * announced digests; sign and then download hand the bytes back by token. Refusals are JSON bodies
 * shaped like the REST layer's or the storage server's.
 */
#include "support/cloud_fake_blobs.hpp"

#include <openssl/rand.h>

#include "cloud/attachments/upload_state.hpp"
#include "core/sha256.hpp"
#include "core/uuid.hpp"
#include "support/cloud_fake.hpp"

namespace tw::test {

namespace {

// Stripping either prefix from the path leaves the object key:
// ".../journal-attachments/user/u1/attachments/abc" gives "user/u1/attachments/abc".
constexpr std::string_view kObjectPrefix = "/storage/v1/object/journal-attachments/";
constexpr std::string_view kSignPrefix = "/storage/v1/object/sign/journal-attachments/";
// 50 MiB (50 × 1024 × 1024); upload refuses a larger body with 413, while a body of exactly this
// size passes.
constexpr std::size_t kMaxObjectBytes = 52428800;

BlobReply json_reply(int status, const Json& body) { return BlobReply{status, body.dump(), "application/json", {}}; }

// The REST layer's refusal, whose message starts with the code the client reads.
BlobReply rest_error(int status, const std::string& message, Json details = nullptr) {
  // `details` goes out as given: blob_promote passes a JSON text there, and every other caller
  // leaves it null.
  return json_reply(status, Json{{"code", "P0001"}, {"message", message}, {"details", details}, {"hint", nullptr}});
}

// The storage server's refusal: {"statusCode", "error", "message"}.
BlobReply storage_error(int status, const std::string& status_code, const std::string& error,
                        const std::string& message) {
  return json_reply(status, Json{{"statusCode", status_code}, {"error", error}, {"message", message}});
}

// Hex MD5 of the raw bytes; it is stored on the blob and compared in blob_promote against the
// client's p_expected_md5.
std::string md5_text(std::string_view bytes) {
  return md5_hex(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Example: user u1 and digest abc give "user/u1/attachments/abc"; a lease's versioned key appends
// "/{lease id}" to this.
std::string canonical_key(const std::string& user_id, const std::string& sha256) {
  return "user/" + user_id + "/attachments/" + sha256;
}

// The account a key belongs to: "user/{id}/attachments/...".
std::string key_owner(const std::string& key) {
  if (!key.starts_with("user/")) return {};
  const auto end = key.find('/', 5);
  if (end == std::string::npos || key.compare(end, 13, "/attachments/") != 0) return {};
  return key.substr(5, end - 5);
}

// 40 characters picked from the 65 listed, using OpenSSL's random bytes; the token is only a key
// into tokens_ and carries no signature of its own.
std::string random_token() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.";
  unsigned char random[40];
  RAND_bytes(random, sizeof random);
  std::string token;
  for (unsigned char c : random) token.push_back(kChars[c % 65]);
  return token;
}

// Holds the members shared by the reuse and promotion replies; callers add the state, codec and
// reuse flags.
Json blob_members(const FakeBlob& blob) {
  return Json{{"blobId", blob.blob_id}, {"objectKey", blob.object_key}, {"sha256", blob.sha256},
              {"sizeBytes", blob.size_bytes}, {"md5", blob.md5}, {"verifiedVia", "etag"}};
}

// Everything after "?token=" is taken as the token; a target without it gives an empty token,
// which download then looks up in tokens_.
std::string query_token(const std::string& target) {
  const auto at = target.find("?token=");
  return at == std::string::npos ? std::string() : target.substr(at + 7);
}

}  // namespace

// An unknown procedure answers none and touches no state.
std::optional<BlobReply> FakeBlobStore::rpc(const std::string& user_id, const std::string& procedure,
                                            const Json& body, std::int64_t now) {
  std::lock_guard lock(mutex_);
  if (procedure == "request_upload_lease") return request_upload_lease(user_id, body, now);
  if (procedure == "blob_promote") return blob_promote(user_id, body, now);
  return std::nullopt;
}

BlobReply FakeBlobStore::request_upload_lease(const std::string& user_id, const Json& body, std::int64_t now) {
  const std::string sha = body.value("p_expected_sha256", "");
  const Json size = body.value("p_expected_size", Json(nullptr));
  // Refused as INVALID_INPUT unless the SHA-256 is 64 characters, the size an integer, the codec
  // "plain" and the MD5 a string.
  if (sha.size() != 64 || !size.is_number_integer() || body.value("p_codec", "") != "plain" ||
      !body.value("p_expected_md5", Json(nullptr)).is_string()) {
    return rest_error(400, "INVALID_INPUT: lease parameters");
  }
  Account& account = accounts_[user_id];
  // A blob is reused only when both digest and size match; the same digest with another size gets
  // a fresh lease.
  if (auto it = account.blobs.find(sha); it != account.blobs.end() && it->second.size_bytes == size.get<std::int64_t>()) {
    Json reply = blob_members(it->second);
    reply["reused"] = true;
    return json_reply(200, reply);
  }
  // Example: at now 1000 with the default 15-minute life, expiresAt is 901000.
  const std::string lease_id = new_uuid_v7_text();
  const std::string canonical = canonical_key(user_id, sha);
  // The lease keeps the MD5 announced here, but blob_promote checks the bytes against the MD5 sent
  // with the promotion.
  leases_[lease_id] = UploadLease{user_id, sha, size.get<std::int64_t>(), body.value("p_expected_md5", ""),
                                  now + lease_life_ms_};
  return json_reply(200, Json{{"reused", false}, {"md5", body.value("p_expected_md5", "")},
                              {"canonicalKey", canonical}, {"uploadLeaseId", lease_id},
                              {"expiresAt", now + lease_life_ms_}, {"objectKey", canonical + "/" + lease_id},
                              {"serverNowMs", now}});
}

BlobReply FakeBlobStore::blob_promote(const std::string& user_id, const Json& body, std::int64_t now) {
  const std::string lease_id = body.value("p_upload_lease_id", "");
  const std::string key = body.value("p_object_key", "");
  const std::string sha = body.value("p_sha256", "");
  // The checks run in a fixed order: lease and owner, expiry, digest and key, reclaim marking, an
  // existing blob, then the stored bytes. A refusal leaves the lease in place, so a later
  // promotion can still succeed until it expires.
  auto lease = leases_.find(lease_id);
  if (lease == leases_.end() || lease->second.user_id != user_id) {
    return rest_error(400, "UPLOAD_LEASE_NOT_FOUND: no such upload lease");
  }
  // Expiry is inclusive: a lease whose expires_at is 901000 is refused at now 901000.
  if (lease->second.expires_at <= now) return rest_error(400, "UPLOAD_LEASE_EXPIRED: the upload lease ran out");
  const std::string canonical = canonical_key(user_id, lease->second.sha256);
  // The key must be the canonical one or this lease's versioned one; another lease's versioned key
  // is refused even for the same content.
  if (sha != lease->second.sha256 || (key != canonical && key != canonical + "/" + lease_id)) {
    return rest_error(400, "INVALID_INPUT: key or digest of another lease");
  }
  // Only the canonical key is blocked; the details name the versioned key, which passes this check
  // on the next try.
  if (key == canonical && reclaim_pending_.contains(sha)) {
    const Json details{{"retryable", true}, {"fallbackObjectKey", key + "/" + lease_id}};
    return rest_error(409, "OBJECT_RECLAIM_PENDING: the object is being reclaimed", details.dump());
  }
  Account& account = accounts_[user_id];
  // When another upload of the same content already made the blob, it is answered as reused and
  // this lease is used up, whatever is stored under the key.
  if (auto it = account.blobs.find(sha); it != account.blobs.end()) {
    Json reply = blob_members(it->second);
    reply.update(Json{{"state", "available"}, {"codec", "plain"}, {"reused", true}, {"resurrected", false}});
    leases_.erase(lease);
    return json_reply(200, reply);
  }
  auto object = account.objects.find(key);
  if (object == account.objects.end()) return rest_error(400, "BLOB_UNAVAILABLE: nothing stored under the key");
  const std::string& bytes = *object->second.bytes;
  const std::string md5 = md5_text(bytes);
  // A missing p_size_bytes reads as -1, which no stored size equals, so it is refused as a
  // mismatch.
  if (sha256_hex(bytes) != sha || static_cast<std::int64_t>(bytes.size()) != body.value("p_size_bytes", std::int64_t{-1}) ||
      md5 != body.value("p_expected_md5", "")) {
    return rest_error(400, "STORAGE_DIGEST_MISMATCH: the stored object is not the announced content");
  }
  // The blob takes the key it was promoted from, canonical or versioned.
  FakeBlob blob{new_uuid_v7_text(), key, sha, static_cast<std::int64_t>(bytes.size()), md5};
  account.blobs[sha] = blob;
  leases_.erase(lease);
  Json reply = blob_members(blob);
  reply.update(Json{{"state", "available"}, {"codec", "plain"}, {"reused", false}, {"resurrected", false}});
  return json_reply(200, reply);
}

BlobReply FakeBlobStore::storage(const FakeRequest& request, bool key_ok,
                                 const std::optional<std::string>& bearer_user, std::int64_t now) {
  std::lock_guard lock(mutex_);
  const std::string path = request.path();
  if (request.method == "GET" && path.starts_with(kSignPrefix)) {
    return download(path.substr(kSignPrefix.size()), request, now);
  }
  // Past this point every route needs the public key first and then a bearer, so a request missing
  // both is answered "Invalid API key".
  if (!key_ok) return json_reply(401, Json{{"message", "Invalid API key"}});
  if (!bearer_user) return storage_error(401, "401", "Unauthorized", "invalid JWT");
  if (request.method == "POST" && path.starts_with(kSignPrefix)) {
    const std::string key = path.substr(kSignPrefix.size());
    // Signing another account's key is 403 before the object is looked up, so the reply does not
    // depend on whether it exists.
    if (key_owner(key) != *bearer_user) return storage_error(403, "403", "Unauthorized", "access denied");
    return sign(key, request, now);
  }
  if (request.method == "POST" && path.starts_with(kObjectPrefix)) {
    const std::string key = path.substr(kObjectPrefix.size());
    if (key_owner(key) != *bearer_user) {
      return storage_error(403, "403", "Unauthorized", "new row violates row-level security policy");
    }
    return upload(key, request, *bearer_user);
  }
  // Any other method or path, such as a GET of the plain object path, falls through to 400
  // invalid_route.
  return storage_error(400, "400", "invalid_route", "no such storage route");
}

BlobReply FakeBlobStore::upload(const std::string& key, const FakeRequest& request, const std::string& user_id) {
  // Size is checked before duplication, so an oversized body is 413 even when the key already
  // exists.
  if (request.body.size() > kMaxObjectBytes) return storage_error(413, "413", "Payload too large", "too large");
  Account& account = accounts_[user_id];
  // Only the exact header value "true" allows overwriting an existing object.
  const bool upsert = request.header("x-upsert") == std::optional<std::string>("true");
  if (account.objects.contains(key) && !upsert) {
    return storage_error(409, "409", "Duplicate", "The resource already exists");
  }
  // The Content-Type is kept as the object's MIME and sent back by download; a missing header
  // leaves it empty.
  account.objects[key] =
      StoredObject{std::make_shared<const std::string>(request.body), request.header("Content-Type").value_or("")};
  return json_reply(200, Json{{"Key", "journal-attachments/" + key}, {"Id", new_uuid_v7_text()}});
}

BlobReply FakeBlobStore::sign(const std::string& key, const FakeRequest& request, std::int64_t now) {
  const Json body = request.json();
  // A body that is not an object, or that lacks a positive integer expiresIn, is refused before
  // the object is looked up.
  const Json expires_in = body.is_object() ? body.value("expiresIn", Json(nullptr)) : Json(nullptr);
  if (!expires_in.is_number_integer() || expires_in.get<std::int64_t>() <= 0) {
    return storage_error(400, "400", "invalid_request", "expiresIn is required");
  }
  const Account& account = accounts_[key_owner(key)];
  if (!account.objects.contains(key)) return storage_error(400, "404", "not_found", "Object not found");
  const std::string token = random_token();
  // expiresIn is in seconds and the expiry is in server-clock ms: expiresIn 60 at now 1000 gives
  // 61000. Each call makes a new token, and earlier ones stay valid.
  tokens_[token] = SignToken{key, now + expires_in.get<std::int64_t>() * 1000};
  return json_reply(200, Json{{"signedURL", "/object/sign/journal-attachments/" + key + "?token=" + token}});
}

BlobReply FakeBlobStore::download(const std::string& key, const FakeRequest& request, std::int64_t now) {
  const auto token = tokens_.find(query_token(request.target));
  // A token signed for another key is refused just like an unknown one.
  if (token == tokens_.end() || token->second.key != key) {
    return storage_error(400, "400", "InvalidJWT", "invalid signature");
  }
  // Expiry is inclusive, and tokens are not used up: one token serves any number of downloads
  // until then.
  if (token->second.expires_at <= now) return storage_error(400, "400", "InvalidJWT", "jwt expired");
  const Account& account = accounts_[key_owner(key)];
  const auto object = account.objects.find(key);
  // The object can be gone after signing (remove_object), which gives not_found inside a 400
  // reply.
  if (object == account.objects.end()) return storage_error(400, "404", "not_found", "Object not found");
  return BlobReply{200, *object->second.bytes, object->second.mime, {}};
}

std::optional<Json> FakeBlobStore::projection_for_add(const std::string& user_id, const std::string& entry_id,
                                                      const Json& op) {
  std::lock_guard lock(mutex_);
  const std::string blob_id = op.value("blobId", "");
  // Blobs are keyed by digest, so finding one by id means scanning the account's blobs.
  for (const auto& [sha, blob] : accounts_[user_id].blobs) {
    if (blob.blob_id != blob_id) continue;
    // Members the operation omits take fixed defaults: kind "image", empty names and caption,
    // position 0.0, createdAt 0, and null width, height and clientRequestId.
    return Json{{"id", op.value("attachmentId", "")},      {"entryId", entry_id},
                {"blobId", blob.blob_id},                 {"objectKey", blob.object_key},
                {"sha256", blob.sha256},                  {"codec", "plain"},
                {"blobState", "available"},               {"kind", op.value("kind", "image")},
                {"originalName", op.value("originalName", "")}, {"mime", op.value("mime", "")},
                {"sizeBytes", blob.size_bytes},           {"width", op.value("width", Json(nullptr))},
                {"height", op.value("height", Json(nullptr))}, {"caption", op.value("caption", "")},
                {"position", op.value("position", Json(0.0))}, {"createdAt", op.value("createdAt", Json(0))},
                {"clientRequestId", op.value("clientRequestId", Json(nullptr))}};
  }
  return std::nullopt;
}

FakeBlob FakeBlobStore::put_blob(const std::string& user_id, const std::string& bytes) {
  std::lock_guard lock(mutex_);
  const std::string sha = sha256_hex(bytes);
  Account& account = accounts_[user_id];
  // Content the account already holds is answered as it is, and no new object is written.
  if (auto it = account.blobs.find(sha); it != account.blobs.end()) return it->second;
  const std::string key = canonical_key(user_id, sha);
  // Stored straight under the canonical key with a generic MIME, bypassing the lease, upload and
  // promotion checks.
  account.objects[key] = StoredObject{std::make_shared<const std::string>(bytes), "application/octet-stream"};
  FakeBlob blob{new_uuid_v7_text(), key, sha, static_cast<std::int64_t>(bytes.size()), md5_text(bytes)};
  account.blobs[sha] = blob;
  return blob;
}

std::optional<FakeBlob> FakeBlobStore::blob(const std::string& user_id, const std::string& sha256) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  if (account == accounts_.end()) return std::nullopt;
  const auto it = account->second.blobs.find(sha256);
  if (it == account->second.blobs.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> FakeBlobStore::object(const std::string& user_id, const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  if (account == accounts_.end()) return std::nullopt;
  const auto it = account->second.objects.find(key);
  if (it == account->second.objects.end()) return std::nullopt;
  // The bytes are copied out, so a later corrupt_object or remove_object does not change what was
  // returned.
  return *it->second.bytes;
}

std::size_t FakeBlobStore::object_count(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  // Counts unpromoted uploads too: two uploads of the same content under different versioned keys
  // leave two objects and one blob.
  return account == accounts_.end() ? 0 : account->second.objects.size();
}

std::size_t FakeBlobStore::blob_count(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  const auto account = accounts_.find(user_id);
  return account == accounts_.end() ? 0 : account->second.blobs.size();
}

void FakeBlobStore::corrupt_object(const std::string& user_id, const std::string& key) {
  std::lock_guard lock(mutex_);
  // at() throws when the account holds no object under the key.
  auto& object = accounts_[user_id].objects.at(key);
  std::string bytes = *object.bytes;
  // Flipping the low bit of the last byte keeps the size, so promotion fails on the SHA-256 rather
  // than on the size.
  bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
  // A new buffer is made because stored bytes are held as shared const strings.
  object.bytes = std::make_shared<const std::string>(std::move(bytes));
}

void FakeBlobStore::remove_object(const std::string& user_id, const std::string& key) {
  std::lock_guard lock(mutex_);
  // Erasing a missing key does nothing. Blobs made from the object stay, so a signed download of
  // their key then answers not_found.
  accounts_[user_id].objects.erase(key);
}

void FakeBlobStore::set_reclaim_pending(const std::string& sha256, bool pending) {
  std::lock_guard lock(mutex_);
  // The mark is per digest, not per account: it blocks the canonical key of that content for every
  // account.
  if (pending) {
    reclaim_pending_.insert(sha256);
  } else {
    reclaim_pending_.erase(sha256);
  }
}

void FakeBlobStore::set_lease_life_ms(std::int64_t ms) {
  std::lock_guard lock(mutex_);
  // Only leases granted afterwards get the new life; existing leases keep their expires_at.
  lease_life_ms_ = ms;
}

}  // namespace tw::test
