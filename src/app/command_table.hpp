#pragma once
// The program's command table: the 42 commands of the journal and count_trash, each with its name, its arguments
// in the order the dispatcher reads them, its body and its pool. It lives here, above every command, and whoever
// builds the `App` (the program's start, tw-invoke, the tests and benchmarks that dispatch) hands it over with
// `App::set_commands` before the first call; the dispatcher below knows only what it is given.
#include <vector>

#include "runtime/dispatcher.hpp"

namespace tw {

// The commands in table order; built once, never destroyed.
const std::vector<CommandSpec>& command_table();

}  // namespace tw
