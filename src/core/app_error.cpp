/*
 * Builds an error's outward form. It gives the code string for each kind, the display text
 * (prefixed for I/O and database errors), and the `{code, message}` reply built from those two.
 */
#include "core/app_error.hpp"

#include <cstring>

namespace tw {

// For example, 13 gives the system's text for 13 followed by " (os error 13)".
AppError AppError::io_errno(int error_number) {
  std::string text = std::strerror(error_number);
  text += " (os error " + std::to_string(error_number) + ")";
  return io(std::move(text));
}

AppError AppError::io(const std::error_code& ec) {
  // Both categories carry errno values, so they take the errno form. Any other category keeps its
  // own message and gets no "os error" suffix.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return io_errno(ec.value());
  }
  return io(ec.message());
}

std::string_view AppError::code() const {
  switch (kind_) {
    case ErrorKind::NotFound: return "NOT_FOUND";
    case ErrorKind::InvalidInput: return "INVALID_INPUT";
    case ErrorKind::Sealed: return "SEALED";
    case ErrorKind::Trashed: return "TRASHED";
    case ErrorKind::Conflict: return "CONFLICT";
    case ErrorKind::NotImplemented: return "NOT_IMPLEMENTED";
    case ErrorKind::Io: return "IO";
    case ErrorKind::Database: return "DATABASE";
    case ErrorKind::Internal: return "INTERNAL";
  }
  // Reached only for a kind value outside the listed enumerators.
  return "INTERNAL";
}

std::string AppError::display() const {
  switch (kind_) {
    case ErrorKind::Io: return "io: " + text_;
    case ErrorKind::Database: return "database: " + text_;
    // Every other kind shows its text with no prefix.
    default: return text_;
  }
}

nlohmann::ordered_json app_error_reply(const AppError& error) {
  nlohmann::ordered_json reply = nlohmann::ordered_json::object();
  reply["code"] = std::string(error.code());
  reply["message"] = error.display();
  return reply;
}

}  // namespace tw
