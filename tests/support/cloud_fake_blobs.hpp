#pragma once
// The attachment side of the loopback cloud fake: upload leases, the object storage of the bucket
// "journal-attachments", promoted blobs by SHA-256, and signed downloads. `CloudFake` owns one and hands it the
// requests of its routes ("request_upload_lease" and "blob_promote" after its own lease check; every
// "/storage/v1/..." request before its key check, since a signed download carries neither key nor bearer).
//
// Where the client's contract leaves the service's side open, the fake decides so:
//   - A lease request for content the account already holds as a blob answers that blob (`reused` true);
//     otherwise a new lease of `lease_life_ms` (15 minutes) on the canonical key "user/{id}/attachments/{sha}",
//     with the versioned key "{canonical}/{lease id}" as its own.
//   - An upload needs the public key and a bearer of the key's account (else 401, or 403 for another account's
//     key); an existing object is 409 {"error":"Duplicate"} unless `x-upsert` is "true"; over 50 MiB is 413.
//   - A promotion checks the lease (missing: UPLOAD_LEASE_NOT_FOUND; expired: UPLOAD_LEASE_EXPIRED), the key (the
//     canonical or the lease's versioned one), a canonical key marked reclaim-pending (OBJECT_RECLAIM_PENDING with
//     the versioned key as the fallback), the object (missing: BLOB_UNAVAILABLE; other bytes, size or MD5:
//     STORAGE_DIGEST_MISMATCH), then makes the blob (verifiedVia "etag") or answers the one another upload of
//     the same content made meanwhile (`reused` true). A promoted lease is used up.
//   - Signing needs key and bearer of the key's account (else 403) and an existing object (else 400 not_found);
//     the token lives `expiresIn` seconds of the server clock. A download needs only a live token of that key
//     (else 400 InvalidJWT) and answers the raw bytes.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace tw::test {

struct FakeRequest;

// A reply of the blob routes: a JSON body, or raw bytes for a download.
struct BlobReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
};

struct FakeBlob {
  std::string blob_id;
  std::string object_key;
  std::string sha256;
  std::int64_t size_bytes = 0;
  std::string md5;
};

class FakeBlobStore {
 public:
  // The two procedures, for a signed-in account whose lease the caller has checked; none for other names.
  std::optional<BlobReply> rpc(const std::string& user_id, const std::string& procedure, const Json& body,
                               std::int64_t now);
  // A "/storage/v1/" request; `key_ok` tells whether the public key was sent, `bearer_user` whose token it carries.
  BlobReply storage(const FakeRequest& request, bool key_ok, const std::optional<std::string>& bearer_user,
                    std::int64_t now);

  // The projection an "attachment_add" makes of its blob (members of the service's `Remote`), or none when the
  // account holds no blob of that id (the service answers BLOB_UNAVAILABLE).
  std::optional<Json> projection_for_add(const std::string& user_id, const std::string& entry_id, const Json& op);

  // A blob of `bytes` put straight into the account's storage (an upload by another device), answered as stored.
  FakeBlob put_blob(const std::string& user_id, const std::string& bytes);
  std::optional<FakeBlob> blob(const std::string& user_id, const std::string& sha256) const;
  std::optional<std::string> object(const std::string& user_id, const std::string& key) const;
  std::size_t object_count(const std::string& user_id) const;
  std::size_t blob_count(const std::string& user_id) const;
  // Flips the last byte of a stored object (the promotion then sees a digest mismatch).
  void corrupt_object(const std::string& user_id, const std::string& key);
  void remove_object(const std::string& user_id, const std::string& key);
  // The canonical key of this content is being reclaimed: its promotion asks for the versioned key.
  void set_reclaim_pending(const std::string& sha256, bool pending);
  void set_lease_life_ms(std::int64_t ms);

 private:
  struct StoredObject {
    std::shared_ptr<const std::string> bytes;
    std::string mime;
  };
  struct UploadLease {
    std::string user_id;
    std::string sha256;
    std::int64_t size = 0;
    std::string md5;
    std::int64_t expires_at = 0;
  };
  struct SignToken {
    std::string key;
    std::int64_t expires_at = 0;
  };
  struct Account {
    std::map<std::string, StoredObject> objects;  // key -> object
    std::map<std::string, FakeBlob> blobs;        // sha256 -> blob
  };

  BlobReply request_upload_lease(const std::string& user_id, const Json& body, std::int64_t now);
  BlobReply blob_promote(const std::string& user_id, const Json& body, std::int64_t now);
  BlobReply upload(const std::string& key, const FakeRequest& request, const std::string& user_id);
  BlobReply sign(const std::string& key, const FakeRequest& request, std::int64_t now);
  BlobReply download(const std::string& key, const FakeRequest& request, std::int64_t now);

  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;   // user id -> account
  std::map<std::string, UploadLease> leases_;  // lease id -> lease
  std::map<std::string, SignToken> tokens_;    // token -> what it signs
  std::set<std::string> reclaim_pending_;      // sha256
  std::int64_t lease_life_ms_ = 15 * 60 * 1000;
};

}  // namespace tw::test
