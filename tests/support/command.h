#pragma once

#include <string>

namespace sidecar::testing {

struct CommandResult {
  std::string output;  // all of its standard output
  int status = -1;     // the wait status, -1 when it could not be started
};

// Runs `command` with /bin/sh and waits for it to end.
CommandResult run_command(const std::string& command);

// A copy of `program` called `name`, in a folder of the test process's own (`folder` names it):
// the name a process shows is not what gives it away.
std::string renamed(const std::string& program, const std::string& name,
                    const std::string& folder = "sidecar-tools");

}  // namespace sidecar::testing
