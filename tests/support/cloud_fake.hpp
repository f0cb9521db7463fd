#pragma once
// A loopback fake of the cloud service for the tests: HTTPS on 127.0.0.1 with an ephemeral port and a test CA
// made at start (the client trusts it through `ca_file()`, handed to its constructor). It keeps users, one-time
// codes, rotating refresh tokens, profiles, devices and leases on a settable server clock, checks the public
// key and bearer tokens, logs every request, and answers as the service's components do (the auth server's
// {code, error_code, msg}, the REST layer's {code, message, details, hint}).
//
// Connections are HTTP/1.1 kept alive: one connection answers request after request until its client closes it
// or sends "Connection: close"; a lost reply or a body cut off closes it. The fake counts the connections it
// accepted.
//
// Replies can be scripted per route ("POST /auth/v1/otp", path without query): status, headers, raw body, a
// short delay, a body cut off mid-way; and the next TLS handshake can be stalled.
//
// Each account has a library as the sync service keeps it: its records (entries and tombstones, one per id) and a
// change log with one cursor per change. "sync_pull" serves full snapshots and incremental pulls in frozen pull
// sessions, "ack_cursor" records what a device acknowledged, "sync_push" and "tag_ops" apply pushed operations
// (cloud_library.hpp holds the library and its decisions about records and operations). Where the client's
// contract leaves the service's side open, the fake decides so:
//   - A record put into the library keeps its id; a put is one change by another device (cloud_library.hpp).
//   - A library starts with one cursor, which is both its floor and its head; every change appends a cursor and
//     moves the head. A lease carries the library's head and floor at registration.
//   - A full snapshot holds every record (trashed entries and tombstones too) in the order of their last change,
//     with toCursor = head; an empty library answers totalPages 0 without session and cursor.
//   - An incremental pull answers the latest state of the ids changed after the cursor, in the order of their last
//     change, fromCursor = the sent cursor, toCursor = head; nothing changed is totalPages 0 without a session. A
//     cursor the log does not hold (or one below the floor) is answered with a full snapshot.
//   - A pull session freezes its records at page 1; pages hold `p_limit` records (or a forced size); the session
//     lives ten minutes of the service's clock. `sealedLocked` is computed when a page is served: status "sealed"
//     and unlockAt after the service's clock, and such a letter's payload, tags, steps and attachments are
//     withheld.
//   - The acknowledgement changes nothing for the pulls; the fake records it per device.
//   - "sync_push" takes 1 to 100 operations ("p_ops", an array) and answers one result per operation in their
//     order, "tag_ops" one operation ("p_op"); anything else is INVALID_INPUT 22023.
//   - A leased call with an unknown lease or proof is LEASE_INVALID, an expired lease LEASE_EXPIRED, a revoked
//     device DEVICE_REVOKED, all as the REST layer's error bodies.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "support/cloud_fake_blobs.hpp"
#include "support/cloud_fake_import.hpp"

namespace tw::test {

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::string path() const { return target.substr(0, target.find('?')); }
  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  Json json() const;
};

// A scripted result for one pushed operation (of `sync_push` or `tag_ops`) in place of the model's; the operation is
// not applied.
struct OpFault {
  std::string match;             // the opId or entryId it answers; empty: the next operation, whatever it is
  std::string status = "error";  // or "conflict"
  std::string code = "RETRY";
  std::string sqlstate;  // empty: null
  std::string message;   // empty: the code and ": scripted"
};

struct ScriptedReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int delay_ms = 0;
  bool cut_body = false;  // announce the whole body, send half, close
};

class CloudFake {
 public:
  CloudFake();
  ~CloudFake();
  CloudFake(const CloudFake&) = delete;
  CloudFake& operator=(const CloudFake&) = delete;

  std::string url() const;  // "https://127.0.0.1:PORT"
  const std::filesystem::path& ca_file() const;
  std::string anon_key() const { return "test-anon-key"; }

  // The next reply of a route, once; later calls fall back to the model.
  void script(const std::string& route, ScriptedReply reply);
  // The next accepted connection gets no TLS handshake until the fake stops.
  void stall_next_handshake();
  // The connections accepted so far.
  std::size_t connections() const;

  std::vector<FakeRequest> requests() const;
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  void clear_requests();

  // A logged request sent once more as a plain HTTPS client sends it: a fresh verified TLS connection, the
  // recorded method, target, headers and body, the whole reply read, nothing parsed, no retry. Benchmarks take its
  // cost as the floor of the client's. Status 0 when the exchange failed.
  struct PlainReply {
    int status = 0;
    std::string body;
  };
  PlainReply resend(const FakeRequest& request) const;

  // The server clock (Unix ms); tokens and leases are measured on it. `set_now_ms` stands it still at `ms` until
  // the next call; `follow_wall_clock` makes it run with this machine's wall clock, `offset_ms` ahead (or behind),
  // so a run that waits for the service's time to pass (a letter unlocking, a lease running out) sees it pass.
  void set_now_ms(std::int64_t ms);
  void follow_wall_clock(std::int64_t offset_ms);
  std::int64_t now_ms() const;

  // The last one-time code sent to an address.
  std::optional<std::string> code_for(const std::string& email) const;
  // A user with a profile and password, for identifier sign-in; answers the user id.
  std::string add_user(const std::string& email, const std::string& username, const std::string& password);
  void set_profile(const std::string& user_id, std::optional<std::pair<std::int64_t, std::string>> profile);
  std::optional<std::string> password_of(const std::string& user_id) const;
  // Devices of a user: revocation and the lease.
  void revoke_device(const std::string& user_id, const std::string& device_id);
  std::optional<std::int64_t> lease_until(const std::string& user_id, const std::string& device_id) const;
  void set_lease_duration_ms(std::int64_t ms);
  void set_content_mode(const std::string& mode);
  std::size_t registrations() const;
  // Ends the lease of a device now (its next leased call is LEASE_EXPIRED).
  void expire_lease(const std::string& user_id, const std::string& device_id);

  // The library of an account. `put_record` stores one wire record (an object with "recordType" "entry" or
  // "tombstone" and a string "id") as a change and answers it as stored; anything else answers none.
  std::optional<Json> put_record(const std::string& user_id, Json record);
  std::vector<Json> records(const std::string& user_id) const;
  // Empties the library of an account (records, change log, applied operations), so that the same pushes apply
  // again; devices, leases and tokens stay.
  void reset_library(const std::string& user_id);  // as stored, in the order of their last change
  std::optional<std::string> head_cursor(const std::string& user_id) const;
  // The cursors a device acknowledged, oldest first.
  std::vector<std::string> acked_cursors(const std::string& user_id, const std::string& device_id) const;

  // Scripted faults of the pull. The first request for page `page_no` of a session (page 1 too) answers `code`
  // ("PULL_SESSION_EXPIRED" or "PULL_SESSION_INVALIDATED") as an error reply, or as a 200 body {"code": ...}.
  void end_pull_session_at_page(std::int64_t page_no, const std::string& code, bool in_ok_body);
  // Pages of this many records regardless of `p_limit` (an oversized page); none goes back to `p_limit`.
  void force_pull_page_size(std::optional<std::int64_t> size);
  // Scripted faults of the push. Each fault answers the first later operation it matches, once.
  void fail_op(OpFault fault);
  // The next `count` requests of a route are answered by the model (a push is applied) and then their connection
  // closes without a reply.
  void lose_replies(const std::string& route, int count = 1);

  // Runs `hook` once, when the next request of `route` has been answered by the model and before its reply is
  // sent (outside the fake's lock): a test changes the world between a fetch and what the client does next.
  void on_next(const std::string& route, std::function<void()> hook);
  // "bulk_import" and its scripted faults (cloud_fake_import.hpp).
  FakeImports& imports();

  // Upload leases, stored objects, promoted blobs and signed downloads (`cloud_fake_blobs`).
  FakeBlobStore& blobs();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::test
