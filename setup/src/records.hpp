#pragma once
// The install records: the manifest ".tarnwick-install.json" (pretty JSON) and the owner marker
// ".tarnwick-owner" (compact JSON), their nested seals, file identities and shortcut records. Members are
// written in declaration order, absent optional members left out. The reader is strict: unknown members are
// refused (a seal skips them), a member given twice is refused, and every message ends with the line and column
// where reading stopped.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "files.hpp"

namespace tws {

enum class ShortcutKind { StartMenu, Desktop };
std::string_view shortcut_kind_name(ShortcutKind kind);

struct Shortcut {
  ShortcutKind kind = ShortcutKind::StartMenu;
  std::string path;
  Seal seal;
  bool operator==(const Shortcut&) const = default;
};

using InstallId = std::array<std::uint8_t, 16>;

struct Manifest {
  std::uint32_t schema = 3;
  std::string version;
  std::optional<FileId> root;
  std::optional<InstallId> install_id;
  std::optional<Seal> marker;
  Seal app;
  Seal maintenance;
  std::vector<Shortcut> shortcuts;
  bool operator==(const Manifest&) const = default;
};

struct InstallMarker {
  InstallId install_id{};
  FileId root;
  bool operator==(const InstallMarker&) const = default;
};

Res<std::string> serialize_manifest(const Manifest& manifest);
std::string serialize_install_marker(const InstallMarker& marker);
Res<Manifest> deserialize_manifest(std::string_view bytes);
Res<InstallMarker> deserialize_install_marker(std::string_view bytes);

}  // namespace tws
