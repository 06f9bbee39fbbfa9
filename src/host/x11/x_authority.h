#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace sidecar {

// A cookie for an X server: the authorisation protocol's name and its data.
struct XCookie {
  std::string name;
  std::string data;
  friend bool operator==(const XCookie&, const XCookie&) = default;
};

// The MIT-MAGIC-COOKIE-1 cookies an authority file (the format of ~/.Xauthority) holds for
// display `number`: entries for that number, or for any display, in the file's order, each
// once. The file is an attacker's text: a truncated entry ends the reading, and at most 64
// entries are looked at.
std::vector<XCookie> display_cookies(std::string_view file, unsigned number);

}  // namespace sidecar
