/*
 * Turns an errno into the kind that callers branch on. The text comes from AppError::io_errno, so
 * both error types carry the same message.
 */
#include "platform/io_error.hpp"

#include <cerrno>

namespace tw {

namespace {

// ENOTDIR counts as not found, EPERM and EACCES both mean permission denied, and any errno not
// listed here becomes Other.
IoKind kind_of_errno(int error_number) {
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return IoKind::NotFound;
    case EACCES:
    case EPERM: return IoKind::PermissionDenied;
    case EEXIST: return IoKind::AlreadyExists;
    case EWOULDBLOCK: return IoKind::WouldBlock;
    case EINVAL:
    case ENAMETOOLONG: return IoKind::InvalidInput;
    default: return IoKind::Other;
  }
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  return {kind_of_errno(error_number), AppError::io_errno(error_number).text(), error_number};
}

}  // namespace tw
