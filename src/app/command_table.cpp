/*
 * Builds the table that maps each command name the page may send to its arguments, its body and,
 * for some, a pool. The table is built on the first call to command_table and kept in a
 * function-local static. The first call must come before any dispatch; C++ makes that
 * initialisation thread-safe even if several threads call at once. Each row's argument list gives
 * the names the dispatcher looks up in the call's arguments, in the order it reads them, together
 * with the kind each must have.
 */
#include "app/command_table.hpp"

#include "cloud/conflicts/conflict_commands.hpp"
#include "cloud/run/commands.hpp"
#include "cloud/run/schedule.hpp"
#include "commands/app_info.hpp"
#include "commands/attachments.hpp"
#include "commands/backup_export.hpp"
#include "commands/backup_inspect.hpp"
#include "commands/backup_restore.hpp"
#include "commands/create_entry.hpp"
#include "commands/get_entry.hpp"
#include "commands/list_entries.hpp"
#include "commands/open_letter.hpp"
#include "commands/plan_steps.hpp"
#include "commands/search.hpp"
#include "commands/set_data_directory.hpp"
#include "commands/settings.hpp"
#include "commands/tags.hpp"
#include "commands/timeline.hpp"
#include "commands/trash.hpp"
#include "commands/update_entry.hpp"

namespace tw {

namespace {

using enum ArgKind;

std::vector<CommandSpec> build_table() {
  // Argument order is part of each row: it must match the order the command body reads its Args.
  // An OptValue argument may be left out by the page, while Value, Text, Boolean and Secret
  // arguments carry the kind the dispatcher checks for.
  return {
      {"get_or_create_journal", {{"input", Value}}, get_or_create_journal_command},
      {"get_timeline_buckets", {{"query", Value}}, get_timeline_buckets_command},
      {"list_entries", {{"query", OptValue}}, list_entries_command},
      {"get_entry", {{"id", Text}}, get_entry_command},
      {"create_entry", {{"input", Value}}, create_entry_command},
      {"update_entry", {{"id", Text}, {"expectedRevision", OptValue}, {"patch", Value}}, update_entry_command},
      {"delete_entry", {{"id", Text}}, delete_entry_command},
      {"restore_entry", {{"id", Text}}, restore_entry_command},
      {"purge_entry", {{"id", Text}}, purge_entry_command},
      {"count_trash", {}, count_trash_command},
      {"open_letter", {{"id", Text}}, open_letter_command},
      {"get_settings", {}, get_settings_command},
      {"set_setting", {{"key", Text}, {"value", Value}}, set_setting_command},
      {"get_appearance", {}, get_appearance_command, {}, CommandPool::LockFree},
      {"get_app_info", {}, get_app_info_command, {}, CommandPool::LockFree},
      {"list_tags", {}, list_tags_command},
      {"rename_tag", {{"from", Text}, {"to", Text}}, rename_tag_command},
      {"delete_tag", {{"name", Text}}, delete_tag_command},
      {"search", {{"query", Value}}, search_command},
      {"add_plan_step", {{"input", Value}}, add_plan_step_command},
      {"update_plan_step", {{"id", Text}, {"patch", Value}, {"expectedRevision", OptValue}}, update_plan_step_command},
      {"delete_plan_step", {{"id", Text}, {"expectedRevision", OptValue}}, delete_plan_step_command},
      {"add_attachment", {{"input", Value}}, add_attachment_command, {Json::json_pointer("/input/source/bytes")}},
      {"update_attachment", {{"id", Text}, {"patch", Value}}, update_attachment_command},
      {"delete_attachment", {{"id", Text}}, delete_attachment_command},
      {"export_backup", {{"path", OptValue}}, export_backup_command},
      {"inspect_backup", {{"path", OptValue}}, inspect_backup_command},
      {"restore_backup", {{"path", OptValue}, {"expectedManifestSha256", OptValue}}, restore_backup_command},
      {"set_data_directory", {{"path", OptValue}}, set_data_directory_command},
      {"get_cloud_status", {}, get_cloud_status_command},
      {"set_cloud_enabled", {{"enabled", Boolean}}, set_cloud_enabled_command},
      {"cloud_send_email_code", {{"email", Text}, {"intent", Value}}, cloud_send_email_code_command},
      {"cloud_verify_email_code", {{"email", Text}, {"code", Text}}, cloud_verify_email_code_command},
      {"cloud_refresh_profile", {}, cloud_refresh_profile_command},
      {"cloud_check_username", {{"username", Text}}, cloud_check_username_command},
      {"cloud_register_profile", {{"username", Text}, {"password", Secret}}, cloud_register_profile_command},
      {"cloud_sign_in_with_identifier", {{"identifier", Text}, {"password", Secret}},
       cloud_sign_in_with_identifier_command},
      {"cloud_sign_out", {}, cloud_sign_out_command},
      {"cloud_reconnect_device", {}, cloud_reconnect_device_command},
      {"cloud_sync_now", {}, cloud_sync_now_command},
      {"cloud_list_conflicts", {}, cloud_list_conflicts_command},
      {"cloud_conflict_detail", {{"conflictId", Text}}, cloud_conflict_detail_command},
      {"cloud_resolve_conflict", {{"conflictId", Text}, {"action", Value}},
       [](App& app, const Args& args) { return cloud_resolve_conflict_command(app, args, kick_sync_if_due); }},
  };
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on first use rather than at static-initialisation time.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

}  // namespace tw
