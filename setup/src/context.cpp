/*
 * Builds the paths of one run from five known folders in the environment: the journal folder under
 * roaming data, the default installation folder under the programs folder, one shortcut path each
 * for the menu and the desktop, and the intent record under local data.
 */
#include "context.hpp"

#include "text.hpp"

namespace tws {

// If any known folder cannot be resolved, the whole context fails, so a partly filled context is
// never returned.
Res<SetupContext> setup_context(const Env& env) {
  auto roaming = known_folder(env, KnownFolder::RoamingAppData);
  if (!roaming) return fail(roaming.error());
  auto programs = known_folder(env, KnownFolder::Programs);
  if (!programs) return fail(programs.error());
  auto menu = known_folder(env, KnownFolder::StartMenuPrograms);
  if (!menu) return fail(menu.error());
  auto desktop = known_folder(env, KnownFolder::Desktop);
  if (!desktop) return fail(desktop.error());
  auto local = known_folder(env, KnownFolder::LocalAppData);
  if (!local) return fail(local.error());
  SetupContext ctx;
  ctx.journal_dir = join_path(*roaming, "app.tarnwick.desktop");
  ctx.install_dir = join_path(*programs, "Tarnwick");
  ctx.shortcuts = {{ShortcutKind::StartMenu, join_path(*menu, kShortcutFileName)},
                   {ShortcutKind::Desktop, join_path(*desktop, kShortcutFileName)}};
  ctx.intent_path = join_path(join_path(*local, "tarnwick-setup"), "intent");
  return ctx;
}

}  // namespace tws
