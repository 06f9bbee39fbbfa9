#pragma once

#include "host/proc/program_origin.h"

namespace sidecar {

// Whether a process runs a program of the system's, which only root could have put there: its
// program file is owned by root and writable by no one else, neither it nor any file of code it
// maps lies in a home, temporary or runtime folder, its loader was told to run nothing more, and
// it is not an interpreter or runtime (python, perl, node, gjs, java, a shell...), whose script
// would be the user's. Only such a program may speak for the desktop: hold the window manager's
// or the compositor's selection, or the notification service, and have its windows and its
// compositing taken for the desktop's.
bool is_system_program(const ProgramOrigin& origin);

}  // namespace sidecar
