/*
 * Extracts from the bytes of an X authority file the MIT-MAGIC-COOKIE-1 cookies that apply to one
 * display number. AuthorityReader moves a single cursor through the bytes and reads big-endian
 * 16-bit numbers and length-prefixed fields. display_cookies reads each entry as a family followed
 * by four counted fields, and keeps each matching cookie once.
 */
#include "host/x11/x_authority.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace sidecar {
namespace {

constexpr std::string_view cookie_name = "MIT-MAGIC-COOKIE-1";
constexpr std::size_t max_entries = 64;

// Big-endian counted fields, as libXau writes them.
class AuthorityReader {
 public:
  explicit AuthorityReader(std::string_view bytes_in) : bytes(bytes_in) {}

  std::optional<std::uint16_t> number16() {
    // The subtraction cannot wrap, because `at` only ever advances by amounts already checked to
    // fit. With one byte left, this returns nothing and leaves `at` where it was.
    if (bytes.size() - at < 2) return std::nullopt;
    const auto high = static_cast<unsigned char>(bytes[at]);
    const auto low = static_cast<unsigned char>(bytes[at + 1]);
    at += 2;
    return static_cast<std::uint16_t>(high << 8U | low);
  }
  std::optional<std::string_view> counted() {
    const auto length = number16();
    // When the length runs past the end, the cursor has already moved past the length bytes. The
    // caller stops at the first failure, so the position is never used again.
    if (!length || bytes.size() - at < *length) return std::nullopt;
    const std::string_view field = bytes.substr(at, *length);
    at += *length;
    return field;
  }
  bool done() const { return at == bytes.size(); }

 private:
  std::string_view bytes;
  std::size_t at = 0;
};

}  // namespace

std::vector<XCookie> display_cookies(std::string_view file, unsigned number) {
  const std::string wanted = std::to_string(number);
  std::vector<XCookie> cookies;
  AuthorityReader reader(file);
  // Entries after the 64th are never read, however many the file holds.
  for (std::size_t entry = 0; entry < max_entries && !reader.done(); ++entry) {
    const auto family = reader.number16();
    const auto address = reader.counted();
    const auto display = reader.counted();
    const auto name = reader.counted();
    const auto data = reader.counted();
    if (!family || !address || !display || !name || !data) break;
    // An empty display field matches every display. Example: `number` 1 gives `wanted` "1", so an
    // entry for display "10" is skipped.
    if (*name != cookie_name || (!display->empty() && *display != wanted)) continue;
    XCookie cookie{std::string(*name), std::string(*data)};
    // A linear search keeps the first occurrence in file order. With at most 64 entries, its cost
    // stays bounded.
    if (std::find(cookies.begin(), cookies.end(), cookie) == cookies.end()) {
      cookies.push_back(std::move(cookie));
    }
  }
  return cookies;
}

}  // namespace sidecar
