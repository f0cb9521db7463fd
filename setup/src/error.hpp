#pragma once
// One error value per operation: a message text, the system error number when the operating system failed,
// and, for a foreign uninstall key, the typed payload that ends the run with exit code 3. Wrapping a text
// into a new message drops the payload, as only the unwrapped error may carry it.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace tws {

struct ExistingRegistration {
  enum class Kind { Legacy, Unrecognized };
  Kind kind = Kind::Unrecognized;
  std::string folder;  // Legacy only
  std::string text() const;
};

struct Error {
  std::string text;
  int sys = 0;  // errno when the operating system failed, else 0
  std::optional<ExistingRegistration> existing;

  bool not_found() const;  // ENOENT or ENOTDIR: the path (or a folder on it) does not exist
};

template <class T>
using Res = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text), 0, {}}); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
// The system's error for an errno value, "No such file or directory (os error 2)".
Error sys_error(int err);
inline std::unexpected<Error> fail_errno(int err) { return std::unexpected(sys_error(err)); }
Error existing_registration_error(ExistingRegistration reg);

// "<word> <path>: <cause>"; keeps the cause's system error number (so not-found stays recognisable).
Error path_error(std::string_view word, std::string_view path, const Error& cause);
Error path_error(std::string_view word, std::string_view path, std::string_view cause);

// None when both are none, the present one when only one is, else the two texts on two lines.
std::optional<Error> join_errors(std::optional<Error> first, std::optional<Error> second);
Error join_errors(Error first, std::optional<Error> second);

// The text with every NUL, CR and LF replaced by one space.
std::string single_line(std::string_view text);

}  // namespace tws
