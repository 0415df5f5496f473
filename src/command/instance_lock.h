#pragma once

// One agent per state socket and per configuration: a second one would poll and report the
// same fleet. Each holds an exclusive flock, released by the kernel when the process ends.

#include <string>

#include "base/error.h"

namespace vardel::command {

// Locks "<socket>.lock" (created beside the socket, holding the owner's process id).
// Returns the descriptor, kept open for the life of the process, or an error naming the
// process that holds the lock.
Result<int> LockSocket(const std::string& socket_path);
// Locks the configuration file itself (it is only read).
Result<int> LockConfig(const std::string& config_path);

}  // namespace vardel::command
