/*
 * Carries out the cloud commands that the page sends. Each builds its reply from the status, from
 * a small object, or from a serialized cloud error. Most of them hold a `CloudGuard` for their
 * whole run. Under that lock they check the stored state, call the service through the request
 * helpers, and update the session or settings. Before answering, most of them call
 * `kick_sync_if_due` so that a background sync starts when one is needed. Request and reply bodies
 * that carry credentials are wiped as soon as they have been used.
 */
#include "cloud/run/commands.hpp"

#include <unistd.h>

#include <cerrno>

#include "cloud/base/local_files.hpp"
#include "cloud/base/secret.hpp"
#include "cloud/run/schedule.hpp"
#include "cloud/session/account.hpp"
#include "cloud/session/guard.hpp"
#include "cloud/session/lease.hpp"
#include "cloud/session/requests.hpp"
#include "core/unicode_text.hpp"
#include "runtime/app.hpp"

namespace tw {

namespace {

using enum CloudErrorCode;

// A rejected answer carries the serialized cloud error object as its text.
Answer reject_cloud(const CloudError& error) { return Answer{false, json_text(serialize_cloud_error(error))}; }

Answer status_reply(CloudGuard& guard) { return resolve_json(serialize_cloud_status(build_cloud_status(guard))); }

// Checks the configuration error before the local-state error, so a bad configuration hides any
// local failure.
CloudStatusResult check_config_and_local(CloudGuard& guard) {
  if (!guard.cloud().config()) return cloud_fail(guard.cloud().config().error());
  if (const auto* failure = guard.state().failure()) return cloud_fail(failure->error);
  return {};
}

// The shell's argument error for an intent that names no variant.
std::string intent_error_text(const Json& value) {
  std::string detail;
  if (value.is_string()) {
    detail = "unknown variant `" + value.get<std::string>() + "`, expected `register` or `login`";
  } else {
    detail = "invalid type: " + describe_json_value(value) + ", expected enum CodeIntent";
  }
  return "invalid args `intent` for command `cloud_send_email_code`: " + detail;
}

}  // namespace

// Never waits behind another holder of the cloud lock once a status was built: while a holder works (a sign-in
// on a slow network, a sync run that has not published yet) the answer is the status last built, at that holder's
// grant or an earlier release, and the holder's release announces any change with "cloud-status-changed"
// afterwards. The page thus sees the statuses in the order they were built, as if it had asked just before the
// holder took the lock. Only before any status was ever built does the command wait for its turn.
Answer get_cloud_status_command(App& app, const Args&) {
  Cloud& cloud = app.cloud();
  {
    std::lock_guard lock(cloud.slot_mutex());
    // When a sync run is in flight and has already published a status, that status is the answer,
    // and the cloud lock is never touched.
    if (cloud.slot().channel && cloud.slot().published) {
      return resolve_json(serialize_cloud_status(*cloud.slot().published));
    }
  }
  if (cloud.lock().try_lock()) {
    // `adopt_lock` hands the lock that `try_lock` just took to the guard, which releases it when
    // it goes out of scope.
    CloudGuard guard(cloud, &app, std::adopt_lock);
    return status_reply(guard);
  }
  {
    std::lock_guard lock(cloud.slot_mutex());
    if (cloud.last_status()) return resolve_json(serialize_cloud_status(*cloud.last_status()));
  }
  // This point is reached only when no status has ever been built, so the command blocks until the
  // lock holder is done.
  CloudGuard guard(cloud, &app);
  return status_reply(guard);
}

Answer set_cloud_enabled_command(App& app, const Args& args) {
  const bool enabled = args.boolean(0);
  CloudGuard guard(app.cloud(), &app);
  if (auto checked = check_config_and_local(guard); !checked) return reject_cloud(checked.error());
  LocalCloudState& local = *guard.state().loaded();
  // The settings file is written only when the flag actually changes. Memory takes the new
  // settings only after the write succeeds, so a failed write leaves the old settings in place.
  if (local.settings.enabled != enabled) {
    Settings next = local.settings;
    next.enabled = enabled;
    if (auto written = save_cloud_settings(local.dir, next); !written) return reject_cloud(written.error());
    local.settings = std::move(next);
  }
  guard.state().maintenance_reason.reset();
  guard.state().sync_reason.reset();
  // The session is maintained only when cloud sync is being switched on. `kick_sync_if_due` runs
  // in either case and itself declines when sync is disabled.
  if (enabled) maintain_session(guard);
  kick_sync_if_due(guard);
  return status_reply(guard);
}

Answer cloud_sync_now_command(App& app, const Args&) {
  // No guard is taken here. The call either joins the run already in the slot or starts a manual
  // one, then blocks until that run delivers its outcome.
  auto channel = start_sync_run(app, true);
  auto outcome = wait_sync_result(*channel);
  if (!outcome) return reject_cloud(outcome.error());
  return resolve_json(serialize_sync_summary(*outcome));
}

Answer cloud_reconnect_device_command(App& app, const Args&) {
  CloudGuard guard(app.cloud(), &app);
  auto lease = ensure_device_lease(guard, true);
  if (!lease) {
    // The lease error code is kept as the maintenance reason, so later statuses show why the
    // device is not connected.
    guard.state().maintenance_reason = lease.error().code;
    return reject_cloud(lease.error());
  }
  guard.state().maintenance_reason.reset();
  guard.state().sync_reason.reset();
  kick_sync_if_due(guard);
  return status_reply(guard);
}

Answer cloud_sign_out_command(App& app, const Args&) {
  Cloud& cloud = app.cloud();
  CloudGuard guard(cloud, &app);
  CloudState& state = guard.state();
  std::optional<Session> old;
  if (LocalCloudState* local = state.loaded()) {
    auto cleared = clear_session(cloud.protector(), *local);
    if (!cleared) return reject_cloud(cleared.error());
    old = std::move(*cleared);
  } else {
    // When local state never loaded, the session file is removed directly from the failed
    // directory. A missing file, signalled by `ENOENT`, counts as already signed out.
    const LocalFailure& failure = *state.failure();
    if (!failure.dir) return reject_cloud(failure.error);
    const auto file = *failure.dir / kSessionFileName;
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) return reject_cloud(cloud_error(Io));
  }
  state.maintenance_reason.reset();
  state.sync_reason.reset();
  state.profile_reason.reset();
  // Logout is sent only when the old session belongs to the configured project and to this device,
  // and only when the local state loaded.
  if (old && cloud.config() && old->project == cloud.config()->project) {
    const LocalCloudState* local = state.loaded();
    if (local != nullptr && old->device_id == local->settings.device_id) {
      // The service is told when it can be; its answer changes nothing here.
      (void)send_cloud_request(cloud, CloudRequest{RequestKind::Logout, {}}, Json::object(), &old->access_token);
    }
  }
  old.reset();  // wipes the tokens and the lease proof
  return status_reply(guard);
}

Answer cloud_send_email_code_command(App& app, const Args& args) {
  const auto intent = parse_code_intent(args[1]);
  if (!intent) return reject_text(intent_error_text(args[1]));
  Cloud& cloud = app.cloud();
  // The lambda limits the guard's lifetime, so the lock is released before the answer is built.
  // The guard has no app handle, so it cannot start a sync.
  CloudResult<OrderedJson> result = [&]() -> CloudResult<OrderedJson> {
    CloudGuard guard(cloud, nullptr);
    if (auto checked = check_config_and_local(guard); !checked) return std::unexpected(checked.error());
    const std::string email(trim_white_space(args.text(0)));
    if (auto valid = check_email(email); !valid) return std::unexpected(valid.error());
    Json body = Json::object();
    body["email"] = email;
    // `create_user` is true only for a register intent. A login intent asks for a code for an
    // existing user only.
    body["create_user"] = *intent == CodeIntent::Register;
    auto answer = send_cloud_request(cloud, CloudRequest{RequestKind::Otp, {}}, body, nullptr);
    if (!answer) return std::unexpected(answer.error());
    OrderedJson reply = OrderedJson::object();
    // The resend delay sent back is a fixed 60000 ms, set here rather than taken from the
    // service's reply.
    reply["resendAfterMs"] = 60000;
    return reply;
  }();
  if (!result) return reject_cloud(result.error());
  return resolve_json(*result);
}

Answer cloud_verify_email_code_command(App& app, const Args& args) {
  Cloud& cloud = app.cloud();
  CloudGuard guard(cloud, &app);
  if (auto checked = check_config_and_local(guard); !checked) return reject_cloud(checked.error());
  const std::string email(trim_white_space(args.text(0)));
  if (auto valid = check_email(email); !valid) return reject_cloud(valid.error());
  // A malformed code is refused before any request is made, with the same error the service would
  // give for a wrong code.
  if (!is_otp_code(args.text(1))) return reject_cloud(cloud_error(OtpInvalidOrExpired));
  Json body = Json::object();
  body["email"] = email;
  body["token"] = args.text(1);
  body["type"] = "email";
  auto answer = send_cloud_request(cloud, CloudRequest{RequestKind::Verify, {}}, body, nullptr);
  wipe_json_strings(body);
  if (!answer) return reject_cloud(answer.error());
  auto stored = store_auth_session(guard, *answer);
  wipe_json_strings(*answer);
  if (!stored) return reject_cloud(stored.error());
  (void)refresh_profile(guard);
  kick_sync_if_due(guard);
  return status_reply(guard);
}

Answer cloud_sign_in_with_identifier_command(App& app, const Args& args) {
  Cloud& cloud = app.cloud();
  CloudGuard guard(cloud, &app);
  if (auto checked = check_config_and_local(guard); !checked) return reject_cloud(checked.error());
  Json body = Json::object();
  body["identifier"] = args.text(0);
  body["password"] = args.text(1);
  auto answer = send_cloud_request(cloud, CloudRequest{RequestKind::LoginIdentifier, {}}, body, nullptr);
  wipe_json_strings(body);
  if (!answer) return reject_cloud(answer.error());
  // The destructor wipes the reply's strings on every return from this point on, including the
  // rejection just below.
  struct WipeReply {
    Json& value;
    ~WipeReply() { wipe_json_strings(value); }
  } wipe{*answer};
  // A sign-in reply counts only if it carries a non-null `profile`. Otherwise no session is
  // stored.
  if (!answer->is_object() || !answer->contains("profile") || (*answer)["profile"].is_null()) {
    return reject_cloud(cloud_error(CloudReplyUnreadable));
  }
  if (auto stored = store_auth_session(guard, *answer); !stored) return reject_cloud(stored.error());
  maintain_session(guard);
  kick_sync_if_due(guard);
  return status_reply(guard);
}

Answer cloud_refresh_profile_command(App& app, const Args&) {
  CloudGuard guard(app.cloud(), &app);
  if (auto refreshed = refresh_profile(guard); !refreshed) return reject_cloud(refreshed.error());
  kick_sync_if_due(guard);
  return status_reply(guard);
}

Answer cloud_check_username_command(App& app, const Args& args) {
  CloudGuard guard(app.cloud(), &app);
  if (auto checked = check_config_and_local(guard); !checked) return reject_cloud(checked.error());
  const std::string& username = args.text(0);
  if (auto valid = check_username_rule(username); !valid) return reject_cloud(valid.error());
  Json params = Json::object();
  params["p_username"] = username;
  auto answer = signed_in_call(guard, CloudRequest::rpc("check_username_available"), params);
  if (!answer) return reject_cloud(answer.error());
  std::optional<bool> available;
  // The service may answer either with a bare boolean or with an object holding a boolean
  // `available`. Any other shape is treated as unreadable.
  if (answer->is_boolean()) {
    available = answer->get<bool>();
  } else if (answer->is_object()) {
    auto it = answer->find("available");
    if (it != answer->end() && it->is_boolean()) available = it->get<bool>();
  }
  if (!available) return reject_cloud(cloud_error(CloudReplyUnreadable));
  OrderedJson reply = OrderedJson::object();
  reply["available"] = *available;
  return resolve_json(reply);
}

Answer cloud_register_profile_command(App& app, const Args& args) {
  CloudGuard guard(app.cloud(), &app);
  if (auto checked = check_config_and_local(guard); !checked) return reject_cloud(checked.error());
  const std::string& username = args.text(0);
  if (auto valid = check_username_rule(username); !valid) return reject_cloud(valid.error());
  const std::size_t password_size = args.text(1).size();
  // The password length is counted in bytes and must fall in 1–1024. For example, an empty
  // password or one of 1025 bytes is refused before any request is made.
  if (password_size < 1 || password_size > 1024) return reject_cloud(cloud_error(InvalidInput));

  auto existing = fetch_profile(guard);
  if (!existing) return reject_cloud(existing.error());
  if (*existing) {
    const std::string& current = (*existing)->username;
    // Compares the names letter by letter with only ASCII A–Z folded, so "Ana" matches "ana". An
    // equal name sends no request, while a different one is a conflict.
    bool same = current.size() == username.size();
    for (std::size_t i = 0; same && i < current.size(); ++i) {
      auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; };
      same = fold(current[i]) == fold(username[i]);
    }
    if (!same) return reject_cloud(cloud_error(Conflict));
  } else {
    Json password = Json::object();
    password["password"] = args.text(1);
    // The password is set first and the username registered after it. If registration fails, the
    // password has already been changed.
    auto updated = signed_in_call(guard, CloudRequest{RequestKind::UpdateUser, {}}, password);
    wipe_json_strings(password);
    if (!updated) return reject_cloud(updated.error());
    Json params = Json::object();
    params["p_username"] = username;
    auto registered = signed_in_call(guard, CloudRequest::rpc("register_profile"), params);
    if (!registered) return reject_cloud(registered.error());
    auto profile = parse_cloud_profile(*registered);
    if (!profile) return reject_cloud(profile.error());
    // Local state can fail while the requests run. That failure is reported before the profile is
    // stored.
    if (const auto* failure = guard.state().failure()) return reject_cloud(failure->error);
    if (auto stored = store_profile(guard, *profile); !stored) return reject_cloud(stored.error());
  }
  maintain_session(guard);
  kick_sync_if_due(guard);
  return status_reply(guard);
}

}  // namespace tw
