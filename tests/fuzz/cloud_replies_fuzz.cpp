// The readers of what the cloud service answers: the records a pull page carries, the sign-in and session
// replies, the lease and blob replies of the procedures, the receipt of a bulk import, the refusals of any call
// (status and body), the results a push gets back, the attachment projections, and the storage's headers and
// signing reply. Any reply is read or refused with a CloudError, never a crash.
//
// The first byte picks the reader (and, for a refusal, the status); the rest is the reply's text. JSON replies
// go through the strict reader every reply goes through.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cloud/apply/attachment_results.hpp"
#include "cloud/attachments/attachment_calls.hpp"
#include "cloud/attachments/upload_state.hpp"
#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "cloud/import/import_batches.hpp"
#include "cloud/push/push_results.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"
#include "cloud/wire/remote_attachment.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"

namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::string_view kOpId = "0190f3a0-0000-7000-8000-0000000000b1";

// The batch a receipt is read against: two entries and one tombstone.
const tw::Json& import_request() {
  static const tw::Json request{
      {"entries", tw::Json::array({tw::Json{{"id", "0190f3a0-0000-7000-8000-000000000001"}},
                                   tw::Json{{"id", "0190f3a0-0000-7000-8000-000000000002"}}})},
      {"opId", kOpId},
      {"tombstones", tw::Json::array({tw::Json{{"id", "0190f3a0-0000-7000-8000-000000000003"}}})}};
  return request;
}

// Retry-After and Date as received, split at the first line feed; the rest also as a signing reply.
void read_headers(std::string_view text) {
  const std::size_t cut = text.find('\n');
  const std::optional<std::string> retry_after(std::string(text.substr(0, cut)));
  const std::optional<std::string> date =
      cut == std::string_view::npos ? std::nullopt : std::optional<std::string>(std::string(text.substr(cut + 1)));
  (void)tw::parse_retry_after(retry_after, date, kNow);
  (void)tw::parse_signed_url_token("0190f3a0-0000-7000-8000-0000000000c1/photo.jpg", text);
}

void read_refusal(std::uint8_t pick, tw::Json body) {
  static const int kStatuses[] = {200, 201, 204, 400, 401, 403, 404, 409, 422, 429, 500, 503};
  tw::CloudReply reply;
  reply.status = kStatuses[(pick >> 3) % std::size(kStatuses)];
  reply.retry_after = (pick & 0x80) != 0 ? std::optional<std::uint64_t>(3) : std::nullopt;
  reply.body = std::move(body);
  for (const tw::CloudRequest& request :
       {tw::CloudRequest{tw::RequestKind::LoginIdentifier, {}}, tw::CloudRequest{tw::RequestKind::RefreshToken, {}},
        tw::CloudRequest{tw::RequestKind::Otp, {}}, tw::CloudRequest::rpc("sync_push"),
        tw::CloudRequest::rpc("blob_promote"), tw::CloudRequest::rpc("request_upload_lease")}) {
    (void)tw::map_service_error(reply, request);
    (void)tw::check_reply_status(reply, request);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (pick % 8 == 0) {
    read_headers(text);
    return 0;
  }
  auto parsed = tw::parse_json(text);
  if (!parsed) return 0;
  const tw::Json& value = *parsed;
  switch (pick % 8) {
    case 1:  // a pulled record
      (void)tw::wire::parse_record(value, kNow);
      break;
    case 2:  // sign-in, refresh and profile replies
      (void)tw::parse_auth_reply(value);
      (void)tw::parse_cloud_profile(value);
      break;
    case 3:  // procedure replies: the lease and a blob
      (void)tw::parse_lease_reply(value);
      (void)tw::parse_blob_reply(value);
      break;
    case 4:  // the receipt of a bulk import
      (void)tw::parse_bulk_import_reply(value, kOpId, import_request());
      break;
    case 5:  // any call's refusal
      read_refusal(pick, value);
      break;
    case 6:  // attachment projections and their verification source
      (void)tw::read_remote_attachment(value);
      (void)tw::parse_attachment_projection(value);
      (void)tw::parse_verification_source(value);
      break;
    default:  // what a push gets back per operation
      (void)tw::reply_text_value(value);
      (void)tw::error_code_token(value);
      if (value.is_string()) (void)tw::push_result_code(value.get<std::string>());
      if (value.is_object()) {
        for (const auto& [key, member] : value.items()) {
          (void)tw::reply_text_value(member);
          if (member.is_string()) (void)tw::push_result_code(member.get<std::string>());
        }
      }
      break;
  }
  return 0;
}
