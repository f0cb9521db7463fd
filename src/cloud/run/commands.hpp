#pragma once
// The cloud commands the dispatcher calls. Each takes the cloud lock (with the application handle, except
// cloud_send_email_code; cloud_sync_now takes none of its own) before it checks its arguments, checks the
// stored configuration error, then the local-files error, then its arguments, and answers once: its value or
// the cloud error object {code, message}. Passwords and codes go only into request bodies.
#include "runtime/dispatcher.hpp"

namespace tw {

Answer get_cloud_status_command(App& app, const Args& args);
Answer set_cloud_enabled_command(App& app, const Args& args);
Answer cloud_sync_now_command(App& app, const Args& args);
Answer cloud_reconnect_device_command(App& app, const Args& args);
Answer cloud_sign_out_command(App& app, const Args& args);
Answer cloud_send_email_code_command(App& app, const Args& args);
Answer cloud_verify_email_code_command(App& app, const Args& args);
Answer cloud_sign_in_with_identifier_command(App& app, const Args& args);
Answer cloud_refresh_profile_command(App& app, const Args& args);
Answer cloud_check_username_command(App& app, const Args& args);
Answer cloud_register_profile_command(App& app, const Args& args);

}  // namespace tw
