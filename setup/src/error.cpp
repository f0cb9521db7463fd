/*
 * Builds the texts of Error values: the fixed messages for a foreign uninstall registration, the
 * strerror text with its number, the path-prefixed wrappers and the two-line join. Every wrapper
 * builds a fresh Error without the registration payload, so only existing_registration_error
 * carries it.
 */
#include "error.hpp"

#include <cerrno>
#include <cstring>

namespace tws {

std::string ExistingRegistration::text() const {
  if (kind == Kind::Legacy) {
    return "检测到旧版 Tarnwick 安装在 " + folder +
           "。请先卸载旧版，再重新运行安装程序；本安装器不会修改该登记。卸载旧版时请保留日记数据。";
  }
  return "存在同名但无法识别的卸载登记，安装器不会修改它；请检查已安装的应用后重试。";
}

bool Error::not_found() const { return sys == ENOENT || sys == ENOTDIR; }

Error sys_error(int err) {
  return Error{std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")", err, {}};
}

Error existing_registration_error(ExistingRegistration reg) {
  Error e{reg.text(), 0, {}};
  e.existing = std::move(reg);
  return e;
}

Error path_error(std::string_view word, std::string_view path, const Error& cause) {
  return Error{std::string(word) + " " + std::string(path) + ": " + cause.text, cause.sys, {}};
}

Error path_error(std::string_view word, std::string_view path, std::string_view cause) {
  return Error{std::string(word) + " " + std::string(path) + ": " + std::string(cause), 0, {}};
}

std::optional<Error> join_errors(std::optional<Error> first, std::optional<Error> second) {
  if (!first) return second;
  if (!second) return first;
  // When both errors are present, the result has sys 0 and no payload, so neither not_found() nor
  // the registration payload survives a join.
  return Error{first->text + "\n" + second->text, 0, {}};
}

Error join_errors(Error first, std::optional<Error> second) {
  if (!second) return first;
  return Error{first.text + "\n" + second->text, 0, {}};
}

std::string single_line(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\0' || c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

}  // namespace tws
