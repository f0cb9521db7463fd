#pragma once
// Whether a cloud record already shows a local change, and the small comparisons behind that answer.
//
// JSON values are compared by value (`json_values_equal`): different JSON types differ, an integer never
// equals a double (1 differs from 1.0; integers compare by value whatever their signedness), strings byte for
// byte, arrays element by element, objects by their set of keys whatever the order; where one member is read,
// a missing member counts as null. No comparison fails: what cannot be read answers false.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "cloud/wire/remote_attachment.hpp"
#include "cloud/wire/wire_records.hpp"
#include "core/json.hpp"

namespace tw::wire {

bool json_values_equal(const Json& a, const Json& b);

// The member `key` of two objects compared by value; a missing member (or a value that is no object) is null.
bool same_member(const Json& a, const Json& b, std::string_view key);

// Whether `entry` already holds the local side `action` (an object named like a wire entry: the entry of a
// queued outbox action, or a first-import payload). In shell mode the local side went to the service without
// its body during the first import, so only the entry's fields and times count and the record must carry no
// body of its own; otherwise content, tags and plan steps count too, and a locked letter never matches.
bool record_matches_action(const Json& action, const Entry& entry, bool shell_mode);

// Every step object has a counterpart among the `planSteps` of `value` with equal `id`, `title`, `doneAt`,
// `dueAt`, `position` and `createdAt`, in any order (several may share one); an empty list is always true.
bool same_plan_steps(std::span<const Json> steps, const Json& value);

// The first `count` texts of both lists are equal pairwise, byte for byte (false when a list is shorter).
bool same_texts(std::span<const std::string> a, std::span<const std::string> b, std::size_t count);

// The strings among the elements of an array, in order; nullptr or a value that is no array gives none.
std::vector<std::string> collect_text_values(const Json* array);

// `list` holds a projection of the same attachment, stored bytes and fields as `remote`.
bool same_remote(std::span<const Remote> list, const Remote& remote);

}  // namespace tw::wire
