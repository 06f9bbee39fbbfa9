/*
 * Drives ReadLedger with byte streams of X11 requests and checks what it reports about which
 * clients read the screen. Requests lays requests out in either byte order. server() supplies the
 * recorded facts the ledger is built from: id mask, root, a 1280x800 screen and extension opcodes.
 * Each test feeds elements through read_element as from_client, client_started or client_died at
 * nanosecond times. It then inspects readers(now), whose per-second bit masks put the current
 * second in bit 0, and the take_ calls, which hand out pending work once.
 */
#include "host/x11/read_ledger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace sidecar {
namespace {

// Client ids are a base above this mask or'ed with a resource number inside it, so reader | 9 is a
// window of reader's own and other | 7 one of another client's.
constexpr std::uint32_t mask = 0x1FFFFF;
constexpr std::uint32_t root = 0x3B6;
constexpr std::uint32_t reader = 0x600000;
constexpr std::uint32_t other = 0x800000;
// Major opcodes the recorded server gave its extensions; the builders below write the same values,
// so the ledger recognises those requests.
constexpr std::uint8_t shm = 130, composite = 142, damage = 143, xfixes = 138, render = 139;
// Times are in nanoseconds; 10 * s is the tenth second.
constexpr std::int64_t s = 1'000'000'000;

RecordedServer server() {
  RecordedServer facts;
  facts.resource_id_mask = mask;
  facts.roots = {root};
  facts.screen_width = 1280;
  facts.screen_height = 800;
  facts.shm = shm;
  facts.composite = composite;
  facts.damage = damage;
  facts.xfixes = xfixes;
  facts.render = render;
  return facts;
}

// Requests as a client lays them out, in its byte order.
struct Requests {
  bool big_endian = false;
  std::vector<std::uint8_t> bytes;

  Requests& u8(std::uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  // Splits the value into high and low bytes and emits them in the client's order. u32 does the
  // same with its halves, so 0x600010 is written 10 00 60 00 little-endian and 00 60 00 10
  // big-endian.
  Requests& u16(std::uint16_t v) {
    const std::uint8_t hi = static_cast<std::uint8_t>(v >> 8U), lo = static_cast<std::uint8_t>(v);
    return big_endian ? u8(hi).u8(lo) : u8(lo).u8(hi);
  }
  Requests& u32(std::uint32_t v) {
    return big_endian
               ? u16(static_cast<std::uint16_t>(v >> 16U)).u16(static_cast<std::uint16_t>(v))
               : u16(static_cast<std::uint16_t>(v)).u16(static_cast<std::uint16_t>(v >> 16U));
  }
  Requests& pad(std::size_t n) {
    bytes.insert(bytes.end(), n, 0);
    return *this;
  }
  // Core GetImage, opcode 73, in format 2 with an all-ones plane mask. The length field counts
  // 4-byte words: 5 words cover the 20 bytes written.
  Requests& get_image(std::uint32_t drawable, std::uint16_t w, std::uint16_t h, std::uint16_t x = 0,
                      std::uint16_t y = 0) {
    return u8(73).u8(2).u16(5).u32(drawable).u16(x).u16(y).u16(w).u16(h).u32(~0U);
  }
  // Shared-memory image read, 8 words for 32 bytes; the segment id is reader | 0x10.
  Requests& shm_get_image(std::uint32_t drawable, std::uint16_t w, std::uint16_t h) {
    return u8(shm)
        .u8(4)
        .u16(8)
        .u32(drawable)
        .u16(0)
        .u16(0)
        .u16(w)
        .u16(h)
        .u32(~0U)
        .u8(2)
        .pad(3)
        .u32(0x600010)
        .u32(0);
  }
  // Shared pixmap reader | 5 of depth 24 on the root, 7 words for 28 bytes. The cases below make a
  // screen-sized one a suspect and a 200x200 one not.
  Requests& shm_pixmap(std::uint16_t w, std::uint16_t h) {
    return u8(shm)
        .u8(5)
        .u16(7)
        .u32(reader | 5)
        .u32(root)
        .u16(w)
        .u16(h)
        .u8(24)
        .pad(3)
        .u32(0x600010)
        .u32(0);
  }
  // The copy always lands in reader | 5 through gc reader | 6, so only the source varies: the
  // root, or reader's own pixmap.
  Requests& copy_area(std::uint32_t src, std::uint16_t w, std::uint16_t h) {
    return u8(62).u8(0).u16(7).u32(src).u32(reader | 5).u32(reader | 6).u32(0).u32(0).u16(w).u16(h);
  }
  Requests& create_picture(std::uint32_t picture, std::uint32_t drawable) {
    return u8(render).u8(4).u16(5).u32(picture).u32(drawable).u32(0x20).u32(0);
  }
  // RENDER composite from source into reader's picture reader | 0x31 with no mask, 9 words for 36
  // bytes.
  Requests& composite_picture(std::uint32_t source, std::uint16_t w, std::uint16_t h) {
    return u8(render)
        .u8(8)
        .u16(9)
        .u8(3)
        .pad(3)
        .u32(source)
        .u32(0)
        .u32(reader | 0x31)
        .u32(0)
        .u32(0)
        .u32(0)
        .u16(w)
        .u16(h);
  }
  // update is 0 for automatic and 1 for manual redirection, which the wallpaper test tells apart.
  Requests& redirect_subwindows(std::uint32_t window, std::uint8_t update) {
    return u8(composite).u8(2).u16(3).u32(window).u8(update).pad(3);
  }
  Requests& damage_create(std::uint32_t id, std::uint32_t drawable) {
    return u8(damage).u8(1).u16(4).u32(id).u32(drawable).u8(3).pad(3);
  }
  // Destroys a damage object in 2 words; cursor_image below is a bare 1-word header.
  Requests& damage_destroy(std::uint32_t id) { return u8(damage).u8(2).u16(2).u32(id); }
  Requests& cursor_image() { return u8(xfixes).u8(4).u16(1); }
  Requests& name_window_pixmap(std::uint32_t window, std::uint32_t pixmap) {
    return u8(composite).u8(6).u16(3).u32(window).u32(pixmap);
  }
  Requests& redirect(std::uint32_t window) {
    return u8(composite).u8(1).u16(3).u32(window).u8(0).pad(3);
  }
};

// Expects exactly one reader. Otherwise it returns a default record, so the checks that follow
// fail instead of indexing an empty vector.
X11ScreenReader only_reader(ReadLedger& ledger, std::int64_t now) {
  const auto readers = ledger.readers(now);
  EXPECT_EQ(readers.size(), 1U);
  return readers.empty() ? X11ScreenReader{} : readers.front();
}

// Each case starts a fresh ledger and sends one element at 10 s, so a counted read shows as bit 0.
// The cases put the large boundary at a quarter of the screen: 640x400 is 256,000 pixels, a
// quarter of 1,024,000, and counts as large, while 64x64 does not. 65535x1 is clipped to the
// screen's width, leaving 1,280 pixels.
TEST(ReadLedger, ReadsOfTheRootOrAnotherClientsWindowCountLargeOnesApartInEitherByteOrder) {
  struct Case {
    const char* name;
    Requests requests;
    std::uint32_t reads, large;
  };
  const auto big = [] {
    Requests r;
    r.big_endian = true;
    return r;
  };
  const std::vector<Case> cases = {
      {"whole root, core", Requests{}.get_image(root, 1280, 800), 1, 1},
      {"whole root, shared memory", Requests{}.shm_get_image(root, 1280, 800), 1, 1},
      {"another's window, a quarter", Requests{}.get_image(other | 7, 640, 400), 1, 1},
      {"a magnifier's 64x64", Requests{}.get_image(root, 64, 64), 1, 0},
      {"its own window", Requests{}.get_image(reader | 9, 1280, 800), 0, 0},
      {"more than the screen is no more than it", Requests{}.get_image(root, 65535, 1), 1, 0},
      {"a big-endian client", big().get_image(root, 1280, 800), 1, 1},
      // Copies come only of suspects and of the clients there were at the start.
      {"a copy of the root", Requests{}.copy_area(root, 1280, 800), 1, 1},
      {"a copy of its own pixmap", Requests{}.copy_area(reader | 5, 1280, 800), 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLedger ledger(server());
    ledger.read_element(ReadLedger::from_client, c.requests.big_endian, reader, c.requests.bytes,
                        10 * s);
    const auto readers = ledger.readers(10 * s);
    // A read of reader's own drawables leaves no entry at all.
    if (c.reads == 0) {
      EXPECT_TRUE(readers.empty());
      continue;
    }
    ASSERT_EQ(readers.size(), 1U);
    EXPECT_EQ(readers[0].client, reader);
    EXPECT_EQ(readers[0].read_seconds, c.reads);
    EXPECT_EQ(readers[0].large_read_seconds, c.large);
  }
}

TEST(ReadLedger, ReadsOfAPixmapNamedFromAWindowCountApartWithWhoNamedIt) {
  // A compositor names a pixmap from a terminal's window on one connection (`other`) and reads it
  // on a second (`reader`), then reads the root.
  ReadLedger ledger(server());
  constexpr std::uint32_t terminal = 0xa00000;
  const auto named = Requests{}.name_window_pixmap(terminal | 1, other | 0x20);
  ledger.read_element(ReadLedger::from_client, false, other, named.bytes, 10 * s);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.shm_get_image(other | 0x20, 788, 605).bytes, 10 * s);
  // Both connections are queued for pid questions as they are first seen.
  const auto questions = ledger.take_pid_questions();
  EXPECT_EQ(questions, (std::vector<std::uint32_t>{reader, other}));
  ledger.set_pid(other, 1700);
  ledger.set_pid(reader, 1700);
  auto readers = ledger.readers(10 * s);
  const auto found = std::find_if(readers.begin(), readers.end(),
                                  [](const X11ScreenReader& r) { return r.client == reader; });
  ASSERT_NE(found, readers.end());
  EXPECT_EQ(found->read_seconds, 0U);
  EXPECT_EQ(found->named_read_seconds, 1U);
  EXPECT_EQ(found->large_named_read_seconds, 1U);
  EXPECT_EQ(found->namer_pids, (std::vector<std::optional<std::uint32_t>>{1700}));

  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(root, 1280, 800).bytes, 11 * s);
  readers = ledger.readers(11 * s);
  const auto again = std::find_if(readers.begin(), readers.end(),
                                  [](const X11ScreenReader& r) { return r.client == reader; });
  ASSERT_NE(again, readers.end());
  // A second later, the named read has moved to bit 1 and the new root read sits in bit 0.
  EXPECT_EQ(again->read_seconds, 1U);
  EXPECT_EQ(again->named_read_seconds, 0b10U);
  // Once the namer has gone, its ids are the next client's: a read of one is an ordinary read.
  ledger.read_element(ReadLedger::client_died, false, other, {}, 12 * s);
  ledger.read_element(ReadLedger::client_started, false, other, {}, 12 * s);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.shm_get_image(other | 0x20, 788, 605).bytes, 12 * s);
  readers = ledger.readers(12 * s);
  const auto after = std::find_if(readers.begin(), readers.end(),
                                  [](const X11ScreenReader& r) { return r.client == reader; });
  ASSERT_NE(after, readers.end());
  // 0b11: this read in bit 0 and the root read of 11 s in bit 1.
  EXPECT_EQ(after->read_seconds, 0b11U);
}

TEST(ReadLedger, SecondsShiftTheClientsGoneAreShownWhileTheirReadsAreRecentAndQuietOnesForgotten) {
  ReadLedger ledger(server());
  const auto frame = Requests{}.get_image(root, 1280, 800);
  for (const std::int64_t second : {10, 11, 13}) {
    // Half a second into seconds 10, 11 and 13.
    ledger.read_element(ReadLedger::from_client, false, reader, frame.bytes, second * s + s / 2);
  }
  // At 13 s the bits are 0 for 13, 2 for 11 and 3 for 10, giving 0b1101. Two seconds later each
  // has moved up by two, giving 0b110100.
  EXPECT_EQ(only_reader(ledger, 13 * s).read_seconds, 0b1101U);
  EXPECT_EQ(only_reader(ledger, 15 * s).read_seconds, 0b110100U);
  ledger.read_element(ReadLedger::client_died, false, reader, {}, 15 * s);
  EXPECT_TRUE(only_reader(ledger, 15 * s).gone);
  // A new client with the same ids is another reader.
  ledger.read_element(ReadLedger::client_died, false, reader, {}, 15 * s);
  ledger.read_element(ReadLedger::from_client, false, reader, frame.bytes, 15 * s);
  // Only the newcomer is expected: one read and one large read in the current second, nothing
  // named, not gone.
  EXPECT_EQ(
      only_reader(ledger, 15 * s),
      (X11ScreenReader{reader, std::nullopt, {}, std::nullopt, false, false, 1, 1, 0, 0, {}}));
  ledger.read_element(ReadLedger::client_died, false, reader, {}, 15 * s);
  EXPECT_TRUE(only_reader(ledger, 15 * s).gone);
  // Gone, it is shown while its large read is among the last 5 seconds', then forgotten.
  EXPECT_TRUE(only_reader(ledger, 19 * s).gone);
  EXPECT_TRUE(ledger.readers(20 * s).empty());
  EXPECT_TRUE(ledger.empty());
  // A reader that stops is forgotten once its 32 seconds have passed.
  ledger.read_element(ReadLedger::from_client, false, other, frame.bytes, 20 * s);
  // A read at 20 s is bit 31 at 51 s, the top of a 32-second window, and shifts out at 52 s.
  EXPECT_EQ(ledger.readers(51 * s).size(), 1U);
  EXPECT_TRUE(ledger.readers(52 * s).empty());
}

TEST(ReadLedger, SuspectsHaveTheirCopiesRecordedAndAFloodOfThemPausedNotLost) {
  struct Case {
    const char* name;
    Requests requests;
    bool suspect;
  };
  const std::vector<Case> cases = {
      {"a shared pixmap of the screen", Requests{}.shm_pixmap(1280, 800), true},
      {"a small shared pixmap", Requests{}.shm_pixmap(200, 200), false},
      {"Damage on the root", Requests{}.damage_create(reader | 3, root), true},
      {"Damage on its own window", Requests{}.damage_create(reader | 3, reader | 9), false},
      {"the cursor's image", Requests{}.cursor_image(), true},
      {"another's window redirected", Requests{}.redirect(other | 7), true},
      {"its own window redirected", Requests{}.redirect(reader | 9), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLedger ledger(server());
    ledger.read_element(ReadLedger::from_client, false, reader, c.requests.bytes, 10 * s);
    // Registrations are handed out once. A suspect is reported as its client with Watch::suspect.
    const auto registrations = ledger.take_registrations(10 * s);
    if (!c.suspect) {
      EXPECT_TRUE(registrations.empty());
      continue;
    }
    EXPECT_EQ(registrations, (std::vector<ReadLedger::Registration>{{reader, Watch::suspect}}));
    // Once reader is a suspect, a copy of the root is recorded as a large read.
    ledger.read_element(ReadLedger::from_client, false, reader,
                        Requests{}.copy_area(root, 1280, 800).bytes, 10 * s);
    EXPECT_EQ(only_reader(ledger, 10 * s).large_read_seconds, 1U);
  }

  // A suspect copying more than the limit in a second has its copies paused for five seconds, read
  // all along as it was, then recorded again.
  ReadLedger ledger(server());
  ledger.read_element(ReadLedger::from_client, false, reader, Requests{}.cursor_image().bytes,
                      10 * s);
  ledger.take_registrations(10 * s);
  Requests flood;
  // copies_per_second + 1 copies in one element, one over the limit.
  for (unsigned i = 0; i <= ReadLedger::copies_per_second; ++i) flood.copy_area(root, 1280, 800);
  ledger.read_element(ReadLedger::from_client, false, reader, flood.bytes, 10 * s);
  // Going over the limit switches reader's watch from suspect to reads.
  EXPECT_EQ(ledger.take_registrations(10 * s),
            (std::vector<ReadLedger::Registration>{{reader, Watch::reads}}));
  // 0b11111 is seconds 10 through 14, so reads kept being counted while copies were paused.
  EXPECT_EQ(only_reader(ledger, 14 * s).large_read_seconds, 0b11111U);
  // Five seconds after the pause began, the suspect watch is registered again.
  EXPECT_EQ(ledger.take_registrations(15 * s),
            (std::vector<ReadLedger::Registration>{{reader, Watch::suspect}}));
}

TEST(ReadLedger, DamageOnTheRootIsHeldUntilDestroyed) {
  ReadLedger ledger(server());
  ledger.read_element(
      ReadLedger::from_client, false, reader,
      Requests{}.damage_create(reader | 3, root).damage_create(reader | 4, root).bytes, 10 * s);
  EXPECT_TRUE(only_reader(ledger, 10 * s).root_damage);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.damage_destroy(reader | 3).bytes, 10 * s);
  // Root damage stays set while any damage object on the root remains.
  EXPECT_TRUE(only_reader(ledger, 10 * s).root_damage);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.damage_destroy(reader | 4).bytes, 10 * s);
  // Still a suspect, but nothing to show.
  EXPECT_TRUE(ledger.readers(10 * s).empty());
}

TEST(ReadLedger, TruncatedOrLyingLengthsEndTheElementNeverReadPastIt) {
  const auto frame = Requests{}.get_image(root, 1280, 800).bytes;
  std::vector<std::vector<std::uint8_t>> spoiled;
  spoiled.emplace_back(frame.begin(), frame.end() - 1);  // cut short
  auto longer = frame;
  longer[2] = 200;  // says more than there is
  spoiled.push_back(longer);
  auto big_zero = frame;
  // A length of 0 marks a big request, whose real length is the next word. Zeroing that word too
  // leaves a length that cannot cover even the header.
  big_zero[2] = 0;  // a big request whose length is too short to hold itself
  big_zero[4] = big_zero[5] = big_zero[6] = big_zero[7] = 0;
  spoiled.push_back(big_zero);
  // One word holds only the header, too short for GetImage's fields.
  spoiled.push_back({73, 0, 1, 0});  // a GetImage of one word
  for (const auto& bytes : spoiled) {
    ReadLedger ledger(server());
    ledger.read_element(ReadLedger::from_client, false, reader, bytes, 10 * s);
    // Each spoiled element is expected to record nothing.
    EXPECT_TRUE(ledger.readers(10 * s).empty());
  }
  // A big request is read with its longer header.
  Requests big;
  // Extended length 6 words for 24 bytes: the 4-byte header, the 4-byte length word and the 16
  // bytes of GetImage's fields.
  big.u8(73).u8(2).u16(0).u32(6).u32(root).u16(0).u16(0).u16(1280).u16(800).u32(~0U);
  ReadLedger ledger(server());
  ledger.read_element(ReadLedger::from_client, false, reader, big.bytes, 10 * s);
  EXPECT_EQ(only_reader(ledger, 10 * s).large_read_seconds, 1U);
}

TEST(ReadLedger, ReadsThroughItsOwnDrawablesAndInPiecesCountAsTheScreenTheyCover) {
  struct Case {
    const char* name;
    std::vector<Requests> seconds;  // what the client sends, one element a tenth of a second apart
    bool suspect;                   // its copies and compositing are recorded after
    std::uint32_t reads, large;
  };
  const auto big = [] {
    Requests r;
    r.big_endian = true;
    return r;
  };
  // count full-width strips of height rows, stacked from the top of the root, all in one element.
  const auto strips = [](unsigned count, std::uint16_t height) {
    Requests r;
    for (unsigned i = 0; i < count; ++i) {
      r.get_image(root, 1280, height, 0, static_cast<std::uint16_t>(i * height));
    }
    return r;
  };
  // Eleven 16-row strips, one each tenth of a second, so ten fall in the first second and one in
  // the next. Ten strips cover 160 rows, 204,800 pixels, under the 256,000 that would be large.
  std::vector<Requests> sweep;
  for (std::uint16_t i = 0; i < 11; ++i) {
    sweep.push_back(Requests{}.get_image(root, 1280, 16, 0, static_cast<std::uint16_t>(i * 16)));
  }
  Requests magnifier;
  // Fifteen reads of the same 96x96 spot in one element.
  for (int i = 0; i < 15; ++i) magnifier.get_image(root, 96, 96, 600, 400);
  // In the fourth case, four 640x100 reads of its own pixmap total 256,000 pixels, a quarter of
  // the screen. That is expected to make reader a suspect without counting as a read.
  const std::vector<Case> cases = {
      {"a copy of the root into its pixmap, read back",
       {Requests{}.get_image(reader | 5, 1280, 800), Requests{}.copy_area(root, 1280, 800)},
       true,
       1,
       1},
      {"RENDER from a picture of the root into its own",
       {Requests{}.create_picture(reader | 7, root).get_image(reader | 5, 1280, 800),
        Requests{}.composite_picture(reader | 7, 1280, 800)},
       true,
       1,
       1},
      {"the same from a big-endian client",
       {big().create_picture(reader | 7, root).get_image(reader | 5, 1280, 800),
        big().composite_picture(reader | 7, 1280, 800)},
       true,
       1,
       1},
      {"its own pixmaps read back in pieces",
       {Requests{}
            .get_image(reader | 5, 640, 100)
            .get_image(reader | 5, 640, 100)
            .get_image(reader | 5, 640, 100)
            .get_image(reader | 5, 640, 100)},
       true,
       0,
       0},
      {"a suspect copying and compositing between its own drawables",
       {Requests{}.create_picture(reader | 7, reader | 5).get_image(reader | 5, 1280, 800),
        Requests{}.copy_area(reader | 5, 1280, 800).composite_picture(reader | 7, 1280, 800)},
       true,
       0,
       0},
      {"a small read of its own", {Requests{}.get_image(reader | 5, 200, 200)}, false, 0, 0},
      {"eight strips of the root", {strips(8, 100)}, false, 1, 1},
      {"two strips of the root", {strips(2, 60)}, false, 1, 0},
      // A slow sweep: a strip a tenth of a second, covering less than a quarter each second.
      {"strips spread over two seconds", sweep, false, 0b11, 0},
      {"a magnifier, 15 times a second in one place", {magnifier}, false, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLedger ledger(server());
    std::int64_t now = 10 * s;
    bool suspect = false;
    for (const Requests& requests : c.seconds) {
      ledger.read_element(ReadLedger::from_client, requests.big_endian, reader, requests.bytes,
                          now);
      // Registrations are taken after every element, and any suspect watch for reader marks the
      // case as suspect.
      for (const auto& change : ledger.take_registrations(now)) {
        suspect |= change.client == reader && change.watch == Watch::suspect;
      }
      now += s / 10;
    }
    EXPECT_EQ(suspect, c.suspect);
    // now has already moved a tenth of a second past the last element, so readers is asked at that
    // element's time.
    const auto readers = ledger.readers(now - s / 10);
    if (c.reads == 0) {
      EXPECT_TRUE(readers.empty());
      continue;
    }
    ASSERT_EQ(readers.size(), 1U);
    EXPECT_EQ(readers[0].read_seconds, c.reads);
    EXPECT_EQ(readers[0].large_read_seconds, c.large);
  }
}

TEST(ReadLedger, TheWallpaperAndACompositorsOwnWindowsAreNoReadOfTheScreen) {
  constexpr std::uint32_t wallpaper = 0xc00001;
  ReadLedger ledger(server());
  // Reads of the drawables named as wallpaper are not counted.
  ledger.set_wallpapers({wallpaper});
  // A pseudo-transparent terminal reads the wallpaper behind it.
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(wallpaper, 1280, 800).bytes, 10 * s);
  EXPECT_TRUE(ledger.readers(10 * s).empty());
  // A new wallpaper, read by a compositor as it is set, before the root names it: a pixmap the
  // setter left as it went. Once another client has those ids, its windows are read again.
  constexpr std::uint32_t setter = 0xe00000;
  // After its client dies, the ids under setter are read without counting, until client_started
  // gives them to another client at 11 s.
  ledger.read_element(ReadLedger::client_died, false, setter, {}, 10 * s);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(setter | 1, 1280, 800).bytes, 10 * s);
  EXPECT_TRUE(ledger.readers(10 * s).empty());
  ledger.read_element(ReadLedger::client_started, false, setter, {}, 11 * s);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(setter | 1, 1280, 800).bytes, 11 * s);
  EXPECT_EQ(only_reader(ledger, 11 * s).large_read_seconds, 1U);
  // A compositor redirects the root's windows by hand and composites from pictures of them: that
  // is compositing, said apart; redirected automatically, the same is a read.
  for (const std::uint8_t update : {std::uint8_t{1}, std::uint8_t{0}}) {
    SCOPED_TRACE(update);
    ReadLedger compositing(server());
    compositing.read_element(ReadLedger::from_client, false, reader,
                             Requests{}
                                 .redirect_subwindows(root, update)
                                 .create_picture(reader | 7, other | 9)
                                 .composite_picture(reader | 7, 1280, 800)
                                 .bytes,
                             10 * s);
    const X11ScreenReader found = only_reader(compositing, 10 * s);
    // update 1, manual, puts the compositing in named_read_seconds; update 0, automatic, puts it
    // in read_seconds.
    EXPECT_EQ(found.read_seconds, update == 1 ? 0U : 1U);
    EXPECT_EQ(found.named_read_seconds, update == 1 ? 1U : 0U);
  }
}

TEST(ReadLedger, AClientsPidIsAskedAsItConnectsAndItsProgramOnceItReadsMuch) {
  ReadLedger ledger(server());
  // Each started client is queued for a pid question, in the order it started.
  ledger.read_element(ReadLedger::client_started, false, reader, {}, 10 * s);
  ledger.read_element(ReadLedger::client_started, false, other, {}, 10 * s);
  EXPECT_EQ(ledger.take_pid_questions(), (std::vector<std::uint32_t>{reader, other}));
  ledger.set_pid(reader, 4242);
  // With a pid but no reads yet, there is no program to look up.
  EXPECT_TRUE(ledger.take_unnamed().empty());
  // A screenshot: one read, and the client gone.
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(root, 1280, 800).bytes, 10 * s);
  EXPECT_TRUE(ledger.take_pid_questions().empty());
  // A large read queues the client with its pid so its program can be looked up. Taking the queue
  // empties it.
  EXPECT_EQ(ledger.take_unnamed(),
            (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{reader, 4242}}));
  EXPECT_TRUE(ledger.take_unnamed().empty());
  // name and exe set here are kept on the record after the client dies.
  ledger.set_program(reader, "xwd", "/usr/bin/xwd");
  ledger.read_element(ReadLedger::client_died, false, reader, {}, 10 * s);
  const X11ScreenReader shot = only_reader(ledger, 10 * s);
  EXPECT_EQ(shot.pid, 4242U);
  EXPECT_EQ(shot.name, "xwd");
  EXPECT_EQ(shot.exe, "/usr/bin/xwd");
  EXPECT_TRUE(shot.gone);
  EXPECT_EQ(shot.large_read_seconds, 1U);
  // The next screenshot's client has the same ids, while the last is still shown: each keeps
  // its own pid.
  ledger.read_element(ReadLedger::client_started, false, reader, {}, 11 * s);
  EXPECT_EQ(ledger.take_pid_questions(), (std::vector<std::uint32_t>{reader}));
  ledger.set_pid(reader, 4243);
  // The new pid belongs to the new connection only. The record still shown is the gone client's,
  // with 4242.
  EXPECT_EQ(only_reader(ledger, 11 * s).pid, 4242U);
  ledger.read_element(ReadLedger::from_client, false, reader,
                      Requests{}.get_image(root, 1280, 800).bytes, 11 * s);
  const X11ScreenReader next = only_reader(ledger, 11 * s);
  EXPECT_EQ(next.pid, 4243U);
  EXPECT_FALSE(next.gone);
  // A client gone before its answer is not asked about again.
  ledger.read_element(ReadLedger::client_died, false, other, {}, 10 * s);
  // set_pid for a client already gone raises no further question.
  ledger.set_pid(other, 99);
  EXPECT_TRUE(ledger.take_pid_questions().empty());
}

}  // namespace
}  // namespace sidecar
