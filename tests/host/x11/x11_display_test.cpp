#include "host/x11/x11_display.h"

#include <gtest/gtest.h>

#include <string>

namespace sidecar {
namespace {

TEST(ChooseDisplay, OnlyTheMachinesOwnDisplaysAreReachedAndNothingElseIsGuessed) {
  struct Case {
    const char* display;
    std::optional<unsigned> number;
    std::string reason;
  };
  const Case cases[] = {
      {":0", 0, ""},
      {":1.0", 1, ""},
      {"unix:12", 12, ""},
      {"unix/unix:3.1", 3, ""},
      {nullptr, std::nullopt, "DISPLAY is not set"},
      {"", std::nullopt, "DISPLAY is not set"},
      {"localhost:10.0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"tcp/example.org:0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"[::1]:0", std::nullopt, "DISPLAY names a display reached over the network"},
      {"0", std::nullopt, "DISPLAY cannot be read"},
      {":", std::nullopt, "DISPLAY cannot be read"},
      {":x", std::nullopt, "DISPLAY cannot be read"},
      {":99999999999", std::nullopt, "DISPLAY cannot be read"},
      {":0x", std::nullopt, "DISPLAY cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display ? c.display : "(unset)");
    const DisplayChoice choice = choose_display(c.display);
    EXPECT_EQ(choice.display ? std::optional<unsigned>(choice.display->number) : std::nullopt,
              c.number);
    EXPECT_EQ(std::string(choice.reason), c.reason);
  }
}

}  // namespace
}  // namespace sidecar
