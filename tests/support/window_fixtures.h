#pragma once

#include <cstdint>

#include "host/x11/window_facts.h"

namespace sidecar::testing {

// An assistant's overlay as its toolkit makes one on X11: ARGB, always on top, click-through
// through a 1x1 input shape, of the toolkit's panel type, in the middle of a 1920 x 1080 screen,
// owned by `owner` and of class "Notes".
inline WindowFacts assistant_overlay(std::uint32_t client = 0xa00000, std::uint32_t owner = 4242) {
  WindowFacts window;
  window.frame = window.client = client;
  window.owner_pid = owner;
  window.wm_class = "Notes";
  window.x = 600;
  window.y = 300;
  window.frame_width = window.width = 420;
  window.frame_height = window.height = 300;
  window.depth = 32;
  window.above = true;
  window.types = window_type_panel;
  window.input = WindowFacts::InputShape{1, 1, 1};
  return window;
}

}  // namespace sidecar::testing
