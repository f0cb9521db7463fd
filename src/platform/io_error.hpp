#pragma once
// The error of the file-system layers: an operating-system failure (or a failure detected around one) with
// the kind that callers branch on, above all "not found", and the text that ends up in messages.
// `to_app_error` is the one conversion into the journal's `AppError` (IO, same text).
#include <expected>
#include <string>

#include "core/app_error.hpp"

namespace tw {

enum class IoKind { NotFound, PermissionDenied, AlreadyExists, WouldBlock, InvalidInput, InvalidData, Other };

class IoError {
 public:
  IoError(IoKind kind, std::string text, int os_error = 0)
      : kind_(kind), text_(std::move(text)), os_error_(os_error) {}

  // The system's message followed by " (os error N)", the same text `AppError::io_errno` carries.
  static IoError from_errno(int error_number);
  static IoError invalid_input(std::string text) { return {IoKind::InvalidInput, std::move(text)}; }
  static IoError invalid_data(std::string text) { return {IoKind::InvalidData, std::move(text)}; }
  static IoError other(std::string text) { return {IoKind::Other, std::move(text)}; }

  IoKind kind() const { return kind_; }
  bool is_not_found() const { return kind_ == IoKind::NotFound; }
  const std::string& text() const { return text_; }
  // The errno value, 0 when the error did not come from the system.
  int os_error() const { return os_error_; }

  // The same error with another text (the kind and errno stay).
  IoError with_text(std::string text) const { return {kind_, std::move(text), os_error_}; }

  AppError to_app_error() const { return AppError::io(text_); }

  bool operator==(const IoError&) const = default;

 private:
  IoKind kind_;
  std::string text_;
  int os_error_;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> io_fail(IoError error) { return std::unexpected(std::move(error)); }
inline std::unexpected<IoError> io_fail_errno(int error_number) {
  return std::unexpected(IoError::from_errno(error_number));
}

}  // namespace tw
