/*
 * Checks account input (e-mail, username, one-time code, code intent), turns sign-in replies into
 * stored sessions, and keeps the session's profile and maintenance outcome in step with the
 * service. Every routine works through a `CloudGuard` on the loaded local cloud state and stores
 * sessions through `replace_session` with the cloud's protector. `fetch_profile` records its
 * outcome in `profile_reason` and `maintain_session` records its outcome in `maintenance_reason`.
 * A successful `store_auth_session` clears both of these and `sync_reason`. Both `refresh_profile`
 * and `maintain_session` may call `fetch_profile`, so a maintenance step that knows no profile
 * also updates `profile_reason`.
 */
#include "cloud/session/account.hpp"

#include "cloud/base/secret.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"
#include "core/unicode_text.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// A configuration failure is reported before a local-state failure, so a caller sees the
// configuration's own error when both fail.
CloudStatusResult check_config_and_local(CloudGuard& guard) {
  if (!guard.cloud().config()) return cloud_fail(guard.cloud().config().error());
  if (const auto* failure = guard.state().failure()) return cloud_fail(failure->error);
  return {};
}

}  // namespace

// The length is counted in bytes. The loop decodes UTF-8, so a multi-byte White_Space character is
// caught as well as an ASCII space: "a b@c" fails at the space. A lone "@" passes every check
// here.
CloudStatusResult check_email(std::string_view email) {
  if (email.empty() || email.size() > 254) return cloud_fail(InvalidInput);
  if (email.find('@') == std::string_view::npos) return cloud_fail(InvalidInput);
  for (std::size_t i = 0; i < email.size();) {
    const DecodedChar c = decode_utf8_at(email, i);
    if (is_white_space(c.value)) return cloud_fail(InvalidInput);
    i += c.length;
  }
  return {};
}

// Only ASCII bytes pass the loop, so the byte length equals the character length. '_' counts as a
// letter, so "___" passes, while "123" fails for lacking a letter and "ab" fails on length.
CloudStatusResult check_username_rule(std::string_view username) {
  if (username.size() < 3 || username.size() > 20) return cloud_fail(InvalidUsername);
  bool letter = false;
  for (char c : username) {
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!alpha && !digit) return cloud_fail(InvalidUsername);
    letter = letter || alpha;
  }
  if (!letter) return cloud_fail(InvalidUsername);
  return {};
}

bool is_otp_code(std::string_view code) {
  if (code.size() != 6) return false;
  for (char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The object form needs exactly one member whose value is null. {"login": null} gives Login, but
// {"login": true} and a two-member object give none.
std::optional<CodeIntent> parse_code_intent(const Json& value) {
  const Json* word = &value;
  if (value.is_object()) {
    if (value.size() != 1) return std::nullopt;
    const std::string& key = value.begin().key();
    if (!value.begin()->is_null()) return std::nullopt;
    if (key == "register") return CodeIntent::Register;
    if (key == "login") return CodeIntent::Login;
    return std::nullopt;
  }
  if (!word->is_string()) return std::nullopt;
  const auto& text = word->get_ref<const std::string&>();
  if (text == "register") return CodeIntent::Register;
  if (text == "login") return CodeIntent::Login;
  return std::nullopt;
}

// The reply must carry an expiry in either form. The session is built for the configured project
// and this device at the guard's current time.
CloudStatusResult store_auth_session(CloudGuard& guard, const Json& reply) {
  if (auto checked = check_config_and_local(guard); !checked) return checked;
  Cloud& cloud = guard.cloud();
  LocalCloudState& local = *guard.state().loaded();
  auto parsed = parse_auth_reply(reply);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->expires_at && !parsed->expires_in) return cloud_fail(CloudReplyUnreadable);
  auto session = session_from_auth_reply(*parsed, cloud.config()->project, local.settings.device_id, guard.now());
  if (!session) return std::unexpected(session.error());
  // Only a sign-in to the same account carries over the lease and the reconciliation flag; another
  // account keeps what `session_from_auth_reply` built.
  if (local.session && local.session->account_id == session->account_id) {
    session->lease = local.session->lease;
    session->needs_reconciliation = local.session->needs_reconciliation;
  }
  // When storing fails, the three recorded reasons keep their earlier values.
  if (auto stored = replace_session(cloud.protector(), local, std::move(*session)); !stored) return stored;
  guard.state().maintenance_reason.reset();
  guard.state().sync_reason.reset();
  guard.state().profile_reason.reset();
  return {};
}

CloudResult<std::optional<CloudProfile>> fetch_profile(CloudGuard& guard) {
  CloudState& state = guard.state();
  // Wrapping the work in a lambda sends every exit, success or failure, through the single
  // `profile_reason` update below.
  auto result = [&]() -> CloudResult<std::optional<CloudProfile>> {
    auto answer = signed_in_call(guard, CloudRequest::rpc("profile_me"), Json::object());
    if (!answer) return std::unexpected(answer.error());
    std::optional<CloudProfile> profile;
    if (!answer->is_null()) {
      auto parsed = parse_cloud_profile(*answer);
      if (!parsed) return std::unexpected(parsed.error());
      profile = std::move(*parsed);
    }
    // The session is required again after the call, so the comparison and the store work on
    // whichever session is held once `signed_in_call` returns.
    auto held = require_session(guard);
    if (!held) return std::unexpected(held.error());
    LocalCloudState& local = **held;
    const Session& session = *local.session;
    // Example: the stored session has no profile and the flag is false, and the answer is null.
    // That is not unchanged, so the session is stored with the flag true, and the next null answer
    // writes nothing.
    const bool unchanged = (!session.profile && !profile && session.profile_missing_confirmed) ||
                           (session.profile && profile && *session.profile == *profile &&
                            !session.profile_missing_confirmed);
    if (!unchanged) {
      Session next = session;
      next.profile = profile;
      next.profile_missing_confirmed = !profile.has_value();
      if (auto stored = replace_session(guard.cloud().protector(), local, std::move(next)); !stored) {
        return std::unexpected(stored.error());
      }
    }
    return profile;
  }();
  if (result) {
    state.profile_reason.reset();
  } else {
    state.profile_reason = result.error().code;
  }
  return result;
}

// With a known profile it skips the fetch. Otherwise it fetches and runs maintenance only when a
// profile came back; a null profile is still success.
CloudStatusResult refresh_profile(CloudGuard& guard) {
  if (auto checked = check_config_and_local(guard); !checked) return checked;
  const Session* session = guard.state().session();
  if (session == nullptr) return cloud_fail(SignInRequired);
  if (session->profile) {
    maintain_session(guard);
    return {};
  }
  auto profile = fetch_profile(guard);
  if (!profile) return std::unexpected(profile.error());
  if (*profile) maintain_session(guard);
  return {};
}

// Clearing the flag keeps `fetch_profile`'s rule that `profile_missing_confirmed` is true only
// while no profile is held.
CloudStatusResult store_profile(CloudGuard& guard, const CloudProfile& profile) {
  auto held = require_session(guard);
  if (!held) return std::unexpected(held.error());
  LocalCloudState& local = **held;
  Session next = *local.session;
  next.profile = profile;
  next.profile_missing_confirmed = false;
  return replace_session(guard.cloud().protector(), local, std::move(next));
}

void maintain_session(CloudGuard& guard) {
  CloudState& state = guard.state();
  // These early returns leave `maintenance_reason` untouched, so a recorded ServerTooOld stays
  // until another routine resets it. A disabled or signed-out state below leaves it untouched too.
  if (state.maintenance_reason == ServerTooOld || !guard.cloud().config() || state.failure() != nullptr) return;
  LocalCloudState* local = state.loaded();
  if (!local->settings.enabled || !local->session) return;
  std::optional<CloudErrorCode> outcome;
  // A revoked account is recorded without any request to the service.
  if (is_account_revoked(local->settings, *local->session)) {
    outcome = DeviceRevoked;
  } else if (local->session->profile) {
    if (auto fresh = ensure_fresh_session(guard); !fresh) {
      outcome = fresh.error().code;
    } else if (auto lease = ensure_device_lease(guard, false); !lease) {
      outcome = lease.error().code;
    }
  } else {
    // A failed profile fetch is recorded in `profile_reason` by `fetch_profile`, not here, so
    // `outcome` stays none. The lease is tried only when a profile was found.
    auto profile = fetch_profile(guard);
    if (profile && *profile) {
      if (auto lease = ensure_device_lease(guard, false); !lease) outcome = lease.error().code;
    }
  }
  // A step that ends with none clears any earlier maintenance reason.
  state.maintenance_reason = outcome;
}

}  // namespace tw
