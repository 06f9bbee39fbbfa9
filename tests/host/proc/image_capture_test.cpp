/*
 * Checks `image_capture_due` against a table of cases. Each case starts from a settled sleeping
 * process, changes one or two facts, and states whether a fresh capture of its program image is
 * due. Across these cases, a new image or missing arguments make a capture due at once. A hidden
 * layout or a missing path waits for the rotation. Kernel threads, threads of a process, dead
 * processes, plain zombies and disk sleep are not due, even with a new image.
 */
#include "host/proc/image_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace sidecar {
namespace {

// A running process whose image was captured whole: nothing is due until one fact changes.
ImageCaptureFacts settled() {
  ImageCaptureFacts facts;
  facts.state = RunState::Sleeping;
  facts.args_captured = true;
  facts.exe_captured = true;
  return facts;
}

TEST(ImageCapture, DueForANewOrIncompleteImageAndOnTheRotationForAHiddenOne) {
  struct Case {
    std::string name;
    std::function<void(ImageCaptureFacts&)> change;
    bool due;
  };
  const Case cases[] = {
      {"settled", [](ImageCaptureFacts&) {}, false},
      {"a new image", [](ImageCaptureFacts& f) { f.new_image = true; }, true},
      {"no arguments yet", [](ImageCaptureFacts& f) { f.args_captured = false; }, true},
      {"the rotation alone", [](ImageCaptureFacts& f) { f.rotation_due = true; }, false},
      {"a hidden layout alone", [](ImageCaptureFacts& f) { f.layout_hidden = true; }, false},
      {"a hidden layout on the rotation",
       [](ImageCaptureFacts& f) { f.layout_hidden = f.rotation_due = true; }, true},
      {"no path on the rotation",
       [](ImageCaptureFacts& f) {
         // A path that could not be read is retried only when the rotation comes round; the next
         // case shows the same fact off the rotation is not due.
         f.exe_captured = false;
         f.rotation_due = true;
       },
       true},
      {"no path off the rotation", [](ImageCaptureFacts& f) { f.exe_captured = false; }, false},
      {"a kernel thread with a new image",
       [](ImageCaptureFacts& f) {
         // The entry kind outranks the new image: a kernel thread is not due here.
         f.kind = EntryKind::KernelThread;
         f.new_image = true;
       },
       false},
      {"a thread of a process", [](ImageCaptureFacts& f) { f.kind = EntryKind::UserThread; },
       false},
      {"dead",
       [](ImageCaptureFacts& f) {
         f.state = RunState::Dead;
         f.new_image = true;
       },
       false},
      {"a zombie",
       [](ImageCaptureFacts& f) {
         f.state = RunState::Zombie;
         f.new_image = true;
       },
       false},
      {"a zombie whose threads run on",
       [](ImageCaptureFacts& f) {
         // A zombie whose leader has ended while its other threads still run is treated as live
         // and is due, unlike the plain zombie above.
         f.state = RunState::Zombie;
         f.ended_leader = true;
         f.new_image = true;
       },
       true},
      {"in uninterruptible sleep",
       [](ImageCaptureFacts& f) {
         // Uninterruptible sleep holds a capture back even for a new image.
         f.state = RunState::DiskSleep;
         f.new_image = true;
       },
       false},
      {"stopped", [](ImageCaptureFacts& f) { f.state = RunState::Stopped, f.new_image = true; },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works on its own fresh copy of the settled facts, so no change carries over to the
    // next case.
    ImageCaptureFacts facts = settled();
    c.change(facts);
    EXPECT_EQ(image_capture_due(facts), c.due);
  }
}

}  // namespace
}  // namespace sidecar
