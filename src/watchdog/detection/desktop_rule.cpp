#include "watchdog/detection/desktop_rule.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "watchdog/detection/screen_rule.h"

namespace sidecar {
namespace {

// Folders a user can write in, or a process of theirs can map from.
constexpr std::array<std::string_view, 6> user_folders = {"/home/",    "/tmp/",      "/var/tmp/",
                                                          "/dev/shm/", "/run/user/", "/root/"};

// Programs that run what they are given: their own file says nothing of the code they run.
constexpr std::array<std::string_view, 26> interpreter_prefixes = {
    "python", "pypy", "perl",  "node",     "gjs",   "java",    "ruby",     "lua",  "php",
    "tclsh",  "wish", "bash",  "dash",     "zsh",   "fish",    "ksh",      "mono", "dotnet",
    "deno",   "bun",  "guile", "ld-linux", "ld.so", "busybox", "electron", "qemu"};
constexpr std::array<std::string_view, 2> interpreter_names = {"sh", "ld"};

// A file replaced since it was mapped (an upgrade) is judged by where it was.
bool in_user_folder(std::string_view path) {
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) path.remove_suffix(deleted.size());
  if (path.empty() || path.front() != '/') return true;
  if (path.find("/../") != std::string_view::npos) return true;
  return std::any_of(user_folders.begin(), user_folders.end(),
                     [path](std::string_view folder) { return path.starts_with(folder); });
}

bool is_interpreter(std::string_view name) {
  return std::any_of(interpreter_prefixes.begin(), interpreter_prefixes.end(),
                     [name](std::string_view prefix) { return name.starts_with(prefix); }) ||
         std::find(interpreter_names.begin(), interpreter_names.end(), name) !=
             interpreter_names.end();
}

}  // namespace

bool is_system_program(const ProgramOrigin& origin) {
  if (origin.owner != 0 || (origin.mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  if (!S_ISREG(origin.mode) || origin.loader_told || in_user_folder(origin.program)) return false;
  if (is_interpreter(program_name(origin.program))) return false;
  return std::none_of(origin.code_files.begin(), origin.code_files.end(),
                      [](const std::string& file) { return in_user_folder(file); });
}

}  // namespace sidecar
