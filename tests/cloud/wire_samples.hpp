#pragma once
// Records as the sync service's wire has them, for the tests that put them into the fake's library.
#include <cstdint>
#include <functional>
#include <string>

#include "cloud/sync_test_ids.hpp"
#include "core/json.hpp"

namespace tw::sync_test {

inline constexpr std::int64_t kWireDay = 86'400'000;
inline constexpr std::int64_t kWireClockStart = 1'700'000'000'000;  // the command fixture's clock and the fake's

// A live record occurred and written a day before the clock's start; revision and sync version are the
// library's to set.
inline Json wire_entry(const std::string& id, const std::string& kind, const std::string& dimension,
                       const std::string& title) {
  const std::int64_t at = kWireClockStart - kWireDay;
  return Json{{"recordType", "entry"},   {"id", id},
              {"kind", kind},            {"dimension", dimension},
              {"revision", 1},           {"syncVersion", kVersion1},
              {"title", title},          {"occurredAt", at},
              {"occurredPrecision", "minute"}, {"endedAt", nullptr},
              {"localDate", nullptr},    {"mood", nullptr},
              {"status", nullptr},       {"unlockAt", nullptr},
              {"openedAt", nullptr},     {"starred", false},
              {"parentId", nullptr},     {"clientRequestId", nullptr},
              {"createdAt", at},         {"updatedAt", at},
              {"deletedAt", nullptr},    {"sealedLocked", false},
              {"payload", {{"mode", "plaintext"}, {"body", "body of " + title}, {"bodyFormat", "plain"},
                           {"meta", Json::object()}}},
              {"tags", Json::array()},   {"planSteps", Json::array()},
              {"attachments", Json::array()}};
}

}  // namespace tw::sync_test
