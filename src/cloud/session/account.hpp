#pragma once
// The account routines the sign-in and profile commands share with the maintenance step: the e-mail and
// username rules, storing the session of a sign-in reply, reading or storing the account's profile, and the
// maintenance step itself.
#include <optional>
#include <string>
#include <string_view>

#include "cloud/base/errors.hpp"
#include "cloud/base/private_files.hpp"
#include "core/json.hpp"

namespace tw {

class CloudGuard;

// 1 to 254 bytes, an '@', no White_Space anywhere (applied to the trimmed text); else INVALID_INPUT.
CloudStatusResult check_email(std::string_view email);
// 3 to 20 bytes of ASCII letters, digits and '_', at least one letter or '_'; else INVALID_USERNAME.
CloudStatusResult check_username_rule(std::string_view username);
// Exactly six ASCII digits.
bool is_otp_code(std::string_view code);

enum class CodeIntent { Register, Login };
// "register" or "login", also as the one-member object form; none for anything else.
std::optional<CodeIntent> parse_code_intent(const Json& value);

// Builds the session of a verify or login_identifier reply and stores it (session.bin first); the same account
// keeps its lease and reconciliation flag. On success the three recorded reasons are reset.
CloudStatusResult store_auth_session(CloudGuard& guard, const Json& reply);

// profile_me: the account's profile, none when it has none; keeps the answer in the session and records the
// outcome in `profile_reason`.
CloudResult<std::optional<CloudProfile>> fetch_profile(CloudGuard& guard);
// Makes sure the session knows its profile; with one, runs the maintenance step.
CloudStatusResult refresh_profile(CloudGuard& guard);
CloudStatusResult store_profile(CloudGuard& guard, const CloudProfile& profile);

// One maintenance step (token refresh, profile, device lease); its outcome goes to `maintenance_reason`.
void maintain_session(CloudGuard& guard);

}  // namespace tw
