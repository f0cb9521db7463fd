#pragma once
// The commands with which a person settles sync conflicts: the list of open conflicts with the actions allowed
// now, one conflict's two versions side by side, and the resolution by one of the actions.
//
// Each takes the cloud lock, answers a stored configuration or local-files error, then opens the journal in its
// lock order (shared storage lock, move check, connection) and works in one transaction: the list and the
// detail read in a deferred one that is rolled back; the resolution writes in one "BEGIN IMMEDIATE" and makes
// no network call. Not signed in is SIGN_IN_REQUIRED (after the storage opened), a journal bound to another
// account ACCOUNT_MISMATCH. The resolution stores what it did under the conflict's id, so a repeated call
// answers the same entry to open; every CONFLICT it answers carries "此同步冲突的状态已变化，或当前动作不可用。
// 请刷新后重试。".
#include <functional>

#include "runtime/dispatcher.hpp"

namespace tw {

class CloudGuard;

// Starts a sync when one is due, with the cloud lock still held (the schedule's `kick_sync_if_due`). The command
// table hands it in: the schedule sits above the conflicts.
using KickSync = std::function<void(CloudGuard&)>;

// No arguments: a JSON array of conflict summaries, newest first.
Answer cloud_list_conflicts_command(App& app, const Args& args);
// conflictId (text): {conflict, local, current}; NOT_FOUND for an id that names no conflict.
Answer cloud_conflict_detail_command(App& app, const Args& args);
// conflictId (text), action ("useCloud", "editOnCloudBase", "saveAsNew"): {status, editorEntryId}. After a
// resolution, `kick_sync` starts the sync that sends it when one is due.
Answer cloud_resolve_conflict_command(App& app, const Args& args, const KickSync& kick_sync);

}  // namespace tw
