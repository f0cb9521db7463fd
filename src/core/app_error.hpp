#pragma once
// The one error of the local storage, journal and shell commands. Errors travel as values
// (`Result<T>`) up to the command boundary, where `app_error_reply` turns them into the error object.
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace tw {

enum class ErrorKind { NotFound, InvalidInput, Sealed, Trashed, Conflict, NotImplemented, Io, Database, Internal };

class AppError {
 public:
  AppError(ErrorKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static AppError not_found(std::string message) { return {ErrorKind::NotFound, std::move(message)}; }
  static AppError invalid_input(std::string message) { return {ErrorKind::InvalidInput, std::move(message)}; }
  static AppError sealed(std::string message) { return {ErrorKind::Sealed, std::move(message)}; }
  static AppError trashed(std::string message) { return {ErrorKind::Trashed, std::move(message)}; }
  static AppError conflict(std::string message) { return {ErrorKind::Conflict, std::move(message)}; }
  static AppError not_implemented(std::string message) { return {ErrorKind::NotImplemented, std::move(message)}; }
  static AppError internal(std::string message) { return {ErrorKind::Internal, std::move(message)}; }
  // `system_text` is the operating system's description, for example "Permission denied (os error 13)".
  static AppError io(std::string system_text) { return {ErrorKind::Io, std::move(system_text)}; }
  // An I/O error from an errno value: the system's message followed by " (os error N)".
  static AppError io_errno(int error_number);
  static AppError io(const std::error_code& ec);
  // `sqlite_text` is the message SQLite reports, or a short English description of a failure detected
  // around SQLite (no row, wrong column type).
  static AppError database(std::string sqlite_text) { return {ErrorKind::Database, std::move(sqlite_text)}; }

  ErrorKind kind() const { return kind_; }
  // The upper-case code, for example "INVALID_INPUT".
  std::string_view code() const;
  // The carried text: the message, or the underlying I/O or SQLite error's text.
  const std::string& text() const { return text_; }
  // The display text: the message, or "io: {}" / "database: {}" around the carried text.
  std::string display() const;

  bool operator==(const AppError&) const = default;

 private:
  ErrorKind kind_;
  std::string text_;
};

template <class T>
using Result = std::expected<T, AppError>;
using Status = std::expected<void, AppError>;

inline std::unexpected<AppError> fail(AppError error) { return std::unexpected(std::move(error)); }

inline AppError invalid_input(std::string_view message) { return AppError::invalid_input(std::string(message)); }

// The display text; what the error object carries and what failures that never reach the user are logged with.
inline std::string fmt_app_error(const AppError& error) { return error.display(); }

// The error object {code, message}, members in that order.
nlohmann::ordered_json app_error_reply(const AppError& error);

}  // namespace tw
