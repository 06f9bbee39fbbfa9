#pragma once

#include <string>

namespace sidecar {

// A non-blocking stream socket connected to the unix socket bound at `path` (a file, not an
// abstract name); -1, with errno saying why, when it cannot be. ECONNREFUSED: no server listens.
int connect_unix_socket(const std::string& path);

}  // namespace sidecar
