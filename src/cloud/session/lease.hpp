#pragma once
// The device lease: registration of this installation with the signed-in account, renewal while at most 7
// days remain (on the service's clock), registration again after a lost lease, the revocation mark, and the
// refusal of end-to-end-encrypted libraries. The lease lives in the held session and is saved with it.
// Every working copy of the lease proof is wiped when it goes.
#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "core/json.hpp"

namespace tw {

class CloudGuard;

inline constexpr std::int64_t kLeaseKeepMs = 604800000;  // 7 days
inline constexpr std::string_view kDevicePlatform = "windows";

CloudStatusResult ensure_device_lease(CloudGuard& guard, bool reconnect);
CloudStatusResult call_register_device(CloudGuard& guard, const UuidBytes& device_id, bool reactivate);

struct LeaseReply {
  UuidBytes device_id{};
  UuidBytes lease_id{};
  bool has_proof = false;
  std::int64_t lease_until = 0;
  std::int64_t server_now_ms = 0;
};
CloudResult<LeaseReply> parse_lease_reply(const Json& value);
// The renewed lease: same id, proof, cursors and mode; new end and server offset.
CloudResult<Lease> apply_lease_reply(const Lease& held, const LeaseReply& reply, const UuidBytes& device_id,
                                     std::int64_t now_ms);

}  // namespace tw
