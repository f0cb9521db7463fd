#pragma once
// One-line notes for the installer payload ("installed-location.txt", "setup-error.txt"): a new file in the
// stage folder, which must be a direct child of the wrapper's Temp folder, holding U+FEFF and the text on one
// line, in UTF-16LE, without a line end. An existing note is never overwritten.
#include <string_view>

#include "error.hpp"

namespace tws {

Status write_stage_note(std::string_view journal_dir, std::string_view stage_dir, std::string_view wrapper_temp,
                        std::string_view file_name, std::string_view text);

}  // namespace tws
