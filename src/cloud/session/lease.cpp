/*
 * Parses and checks the service's lease replies and keeps this device's lease current.
 * `ensure_device_lease` checks configuration, local files, enablement, session and profile in that
 * order. It then renews a lease that has at most 7 days left, registers again after a lost lease
 * or on reconnect, and finally refuses end-to-end-encrypted content. Each new or renewed lease is
 * written through `replace_session` into a copy of the held session. Request parameters and
 * replies holding the proof have their strings wiped when they are dropped.
 */
#include "cloud/session/lease.hpp"

#include <limits>

#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/requests.hpp"
#include "core/unicode_text.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// A missing or non-string member gives none; a malformed UUID gives whatever parse_uuid returns.
std::optional<UuidBytes> uuid_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return parse_uuid(it->get_ref<const std::string&>());
}

// Signed integers are taken as they are, and unsigned ones only up to the int64 maximum. For
// example, 9223372036854775808 or 1.5 gives none.
std::optional<std::int64_t> i64_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

// Wipes every string inside the parameters (the proof among them) when they go.
struct WipedParams {
  Json value = Json::object();
  ~WipedParams() { wipe_json_strings(value); }
};

}  // namespace

// The four core fields are required. A leaseProof may be absent, string or null; any present proof
// only sets has_proof, and its value is never copied.
CloudResult<LeaseReply> parse_lease_reply(const Json& value) {
  if (!value.is_object()) return cloud_fail(CloudReplyUnreadable);
  LeaseReply reply;
  auto device = uuid_member(value, "deviceId");
  auto lease = uuid_member(value, "leaseId");
  auto until = i64_member(value, "leaseUntil");
  auto now = i64_member(value, "serverNowMs");
  if (!device || !lease || !until || !now) return cloud_fail(CloudReplyUnreadable);
  reply.device_id = *device;
  reply.lease_id = *lease;
  reply.lease_until = *until;
  reply.server_now_ms = *now;
  if (auto proof = value.find("leaseProof"); proof != value.end()) {
    if (!proof->is_string() && !proof->is_null()) return cloud_fail(CloudReplyUnreadable);
    reply.has_proof = true;
  }
  return reply;
}

CloudResult<Lease> apply_lease_reply(const Lease& held, const LeaseReply& reply, const UuidBytes& device_id,
                                     std::int64_t now_ms) {
  // A renewal is refused if it names another device, a nil lease id or a different lease id. It is
  // also refused if the lease ends at or before the service's current time, or if it carries a
  // proof at all.
  if (reply.device_id != device_id || is_nil_uuid(reply.lease_id) || reply.lease_id != held.lease_id ||
      reply.lease_until <= reply.server_now_ms || reply.has_proof) {
    return cloud_fail(CloudReplyUnreadable);
  }
  Lease renewed = held;
  renewed.lease_until = reply.lease_until;
  // The offset is service time minus local time. For example, a service time of 1,000,500 against
  // a local 1,000,000 gives +500.
  renewed.server_offset_ms = saturating_sub(reply.server_now_ms, now_ms);
  return renewed;
}

CloudStatusResult call_register_device(CloudGuard& guard, const UuidBytes& device_id, bool reactivate) {
  // The parameters are wiped on every return path through WipedParams.
  WipedParams params;
  params.value["p_device_id"] = uuid_text(device_id);
  params.value["p_platform"] = std::string(kDevicePlatform);
  params.value["p_public_key"] = nullptr;
  params.value["p_public_key_version"] = nullptr;
  params.value["p_reactivate"] = reactivate;
  auto answer = signed_in_call(guard, CloudRequest::rpc("register_device"), params.value);
  // A DEVICE_REVOKED answer is first recorded as a revocation mark.
  if (!answer) return cloud_fail(note_device_revoked(guard, answer.error()));
  Json& reply = *answer;
  // The reply's strings, including the proof, are wiped on every return below, after the proof has
  // been copied into the lease.
  struct WipeReply {
    Json& value;
    ~WipeReply() { wipe_json_strings(value); }
  } wipe_reply{reply};

  if (!reply.is_object()) return cloud_fail(CloudReplyUnreadable);
  auto device = uuid_member(reply, "deviceId");
  auto lease_id = uuid_member(reply, "leaseId");
  auto until = i64_member(reply, "leaseUntil");
  auto server_now = i64_member(reply, "serverNowMs");
  auto head = uuid_member(reply, "headCursor");
  auto floor = uuid_member(reply, "floorCursor");
  std::optional<ContentMode> mode;
  if (auto it = reply.find("contentMode"); it != reply.end() && it->is_string()) {
    mode = parse_content_mode(it->get_ref<const std::string&>());
  }
  auto proof_it = reply.find("leaseProof");
  // The type check requires a proof that is a string or null; the check after it then requires a
  // non-blank string.
  const bool proof_ok_type = proof_it != reply.end() && (proof_it->is_string() || proof_it->is_null());
  if (!device || !lease_id || !until || !server_now || !head || !floor || !mode || !proof_ok_type) {
    return cloud_fail(CloudReplyUnreadable);
  }
  if (*device != device_id || is_nil_uuid(*lease_id) || *until <= *server_now || !proof_it->is_string() ||
      trim_white_space(proof_it->get_ref<const std::string&>()).empty()) {
    return cloud_fail(CloudReplyUnreadable);
  }
  // The session is fetched after the network call, and the new lease goes into a copy of it that
  // replace_session saves.
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  LocalCloudState& local = **held;
  Session next = *local.session;
  Lease lease;
  lease.lease_id = *lease_id;
  lease.lease_proof = proof_it->get<std::string>();
  lease.lease_until = *until;
  lease.head_cursor = *head;
  lease.floor_cursor = *floor;
  lease.server_offset_ms = saturating_sub(*server_now, guard.now());
  lease.content_mode = *mode;
  next.lease = std::move(lease);
  // Every registration marks the session as needing reconciliation.
  next.needs_reconciliation = true;
  return replace_session(guard.cloud().protector(), local, std::move(next));
}

CloudStatusResult ensure_device_lease(CloudGuard& guard, bool reconnect) {
  Cloud& cloud = guard.cloud();
  // A failed precondition returns its own code, in this order: configuration error, local failure,
  // CloudPaused, SignInRequired, ProfileRequired.
  if (!cloud.config()) return cloud_fail(cloud.config().error());
  CloudState& state = guard.state();
  if (const auto* failure = state.failure()) return cloud_fail(failure->error);
  LocalCloudState* local = state.loaded();
  if (!local->settings.enabled) return cloud_fail(CloudPaused);
  if (!local->session) return cloud_fail(SignInRequired);
  if (!local->session->profile) return cloud_fail(ProfileRequired);
  const UuidBytes device_id = local->settings.device_id;

  bool registered = false;
  // A reconnect skips both the revocation check and renewal, and always registers with
  // reactivation.
  if (!reconnect) {
    if (is_account_revoked(local->settings, *local->session)) return cloud_fail(DeviceRevoked);
    if (const Lease* lease = usable_lease(local->session->lease)) {
      // The service's time is local time plus the stored offset. For example, a lease ending 8
      // days after that time needs no call, while 6 days left triggers renewal.
      const std::int64_t server_now = saturating_add(guard.now(), lease->server_offset_ms);
      const std::int64_t remaining = saturating_sub(lease->lease_until, server_now);
      if (remaining <= kLeaseKeepMs) {
        WipedParams params;
        params.value["p_device_id"] = uuid_text(device_id);
        params.value["p_lease_id"] = uuid_text(lease->lease_id);
        params.value["p_lease_proof"] = lease->lease_proof;
        params.value["p_rotate_lease"] = false;
        auto answer = signed_in_call(guard, CloudRequest::rpc("renew_lease"), params.value);
        // The parameters holding the proof are wiped right after the call rather than at the end
        // of the scope.
        wipe_json_strings(params.value);
        if (!answer) {
          const CloudError error = note_device_revoked(guard, answer.error());
          // Only an invalid or expired lease leads to a fresh registration without reactivation;
          // every other error, including a noted revocation, is returned.
          if (error.code != LeaseInvalid && error.code != LeaseExpired) return cloud_fail(error);
          if (auto again = call_register_device(guard, device_id, false); !again) return again;
        } else {
          auto reply = parse_lease_reply(*answer);
          // The answer is wiped once parsed; the parsed reply keeps no proof.
          wipe_json_strings(*answer);
          if (!reply) return std::unexpected(reply.error());
          auto held = require_session(guard);
          if (!held) return std::unexpected(held.error());
          LocalCloudState& current = **held;
          // A session that lost its lease since the renewal began cannot take the renewal, and the
          // reply is treated as unreadable.
          if (!current.session->lease) return cloud_fail(CloudReplyUnreadable);
          auto renewed = apply_lease_reply(*current.session->lease, *reply, device_id, guard.now());
          if (!renewed) return std::unexpected(renewed.error());
          Session next = *current.session;
          next.lease = std::move(*renewed);
          if (auto stored = replace_session(cloud.protector(), current, std::move(next)); !stored) return stored;
        }
      }
      // Reached after a renewal, after a registration following a lost lease, or when enough time
      // remains; none of these registers again below.
      registered = true;
    }
  }
  // Reached on reconnect or when no usable lease is held.
  if (!registered) {
    if (auto made = call_register_device(guard, device_id, reconnect); !made) return made;
    if (reconnect) {
      LocalCloudState* current = state.loaded();
      // A successful reactivation clears this account's revocation mark.
      if (auto cleared = set_account_revoked(*current, false); !cleared) return cleared;
    }
  }
  LocalCloudState* current = state.loaded();
  if (!current->session) return cloud_fail(SignInRequired);
  // The check runs after the lease was saved, so an end-to-end-encrypted library keeps its lease
  // yet still fails with E2eeRequired.
  if (current->session->lease && current->session->lease->content_mode == ContentMode::E2ee) {
    return cloud_fail(E2eeRequired);
  }
  return {};
}

}  // namespace tw
