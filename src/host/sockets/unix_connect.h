#pragma once

#include <string>
#include <string_view>

namespace sidecar {

// A non-blocking stream socket connected to the unix socket bound at `path` (a file, not an
// abstract name); -1, with errno saying why, when it cannot be. ECONNREFUSED: no server listens.
int connect_unix_socket(const std::string& path);
// The same for a socket bound to an abstract `name` (given without its leading NUL byte).
int connect_unix_abstract_socket(const std::string& name);
// Why a connection to `daemon` ("the PipeWire daemon") failed with `error`, as a coverage reason.
std::string connect_failure_reason(int error, std::string_view daemon);

}  // namespace sidecar
