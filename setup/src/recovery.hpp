#pragma once
// Finishing or rolling back what a killed run left, before any mode does its own work (under the operation
// lock). It first deletes the hidden registry copies and record temporaries a kill can leave, then acts on the
// intent record, if there is one:
// - install: when the registration names the record's manifest, the commit happened: only the staging folders
//   are emptied and removed. Otherwise every recorded move that happened is undone in reverse order (a file is
//   moved back only when content and identity match the record and its old place is free), the staging folders
//   are emptied and removed, a maintenance copy the run placed goes unless the registration names it, and a
//   folder the run created goes when it is empty.
// - uninstall: while the registration is there, the uninstall runs again; once it is gone, the manifest and
//   the owner marker go when they still match the record, then the empty folder and the maintenance copies.
// Then the record is removed. A staging folder is only emptied when its name is a staging name and it is a
// folder of this user; everything in it came from the killed run.
#include "context.hpp"
#include "error.hpp"
#include "registry.hpp"

namespace tws {

enum class Recovered { Nothing, RolledBack, Finished };

struct RecoveryOutcome {
  Recovered what = Recovered::Nothing;
  std::string operation;  // of the record; empty for Nothing
};

Res<RecoveryOutcome> recover_interrupted(const SetupContext& ctx, const Registry& registry);

}  // namespace tws
