#pragma once
// The setup context of one run: the journal data folder (protected from every file operation), the default
// installation folder (~/.local/opt/Tarnwick), the two shortcut locations (the applications menu, then the
// desktop) and where a run keeps its intent record. A mode that works on an installation found elsewhere copies
// the context with another install_dir.
#include <string>
#include <vector>

#include "env.hpp"
#include "error.hpp"
#include "records.hpp"

namespace tws {

struct ShortcutLocation {
  ShortcutKind kind;
  std::string path;
};

struct SetupContext {
  std::string journal_dir;
  std::string install_dir;
  std::vector<ShortcutLocation> shortcuts;
  std::string intent_path;  // <local application data>/tarnwick-setup/intent
};

inline constexpr std::string_view kShortcutFileName = "Tarnwick.desktop";

Res<SetupContext> setup_context(const Env& env);

}  // namespace tws
