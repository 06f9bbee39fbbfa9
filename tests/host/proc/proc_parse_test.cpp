/*
 * Tests the parsers for procfs text: stat lines, run-state letters, NUL-separated command lines,
 * status files, maps lines and mountinfo lines. Stat lines mostly come from the `stat_record`
 * helper, which builds a line from `StatFields` given as name, state letter, parent, flags, thread
 * count and start ticks. Each parser works on a string alone, so the cases need no live process.
 */
#include "host/proc/proc_parse.h"

#include <gtest/gtest.h>

#include "support/fake_root.h"

namespace sidecar {
namespace {

using testing::stat_record;
using testing::StatFields;

TEST(ParseStat, CommandNamesEndAtTheLastClosingParenthesis) {
  struct Case {
    std::string name_in_record;
    std::string expected_name;
  };
  // The name ends at the last ')' in the record, so names holding ')', text that looks like later
  // fields, or a line feed come back whole.
  const Case cases[] = {
      {"bash", "bash"},
      {"a) b", "a) b"},
      {"Web Content", "Web Content"},
      {"(sd-pam)", "(sd-pam)"},
      {") S 1 2 3", ") S 1 2 3"},
      {"", ""},
      {"line\nbreak", "line\nbreak"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name_in_record);
    // Only name, state and parent are given here; the start ticks of 1000 and the single thread
    // asserted below are the values the helper fills in.
    const std::string record = stat_record(42, {c.name_in_record, 'S', 1});
    const auto stat = parse_stat(record);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->name, c.expected_name);
    // The state comes back as its letter in a string, not as a `RunState`.
    EXPECT_EQ(stat->state, "S");
    EXPECT_EQ(stat->parent_pid, 1);
    EXPECT_EQ(stat->start_ticks, 1000U);
    EXPECT_EQ(stat->num_threads, 1);
  }
}

TEST(ParseStat, FieldsTheTableReads) {
  const std::string record = stat_record(7, {"kworker/0:1", 'I', 0, 0x04208040, 1, 123456789});
  const auto stat = parse_stat(record);
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->parent_pid, std::nullopt);  // ppid 0 is no parent
  EXPECT_NE(stat->flags & kernel_thread_flag, 0U);
  EXPECT_EQ(stat->start_ticks, 123456789U);
}

TEST(ParseStat, MemoryLayoutFieldsOrZeroWhereMissingOrHidden) {
  // A real record of a process the reader may inspect.
  const auto real = parse_stat(
      "12345 (Web Content) S 1200 1200 1200 0 -1 4194624 61077 0 3 0 1131 402 0 0 20 0 31 0 "
      "89617 3079438336 64338 18446744073709551615 94208393322496 94208393950016 "
      "140724402093808 0 0 0 0 16781312 1082130428 0 0 0 17 1 0 0 0 0 0 94208394008432 "
      "94208394009616 94208408489984 140724402096802 140724402096861 140724402096861 "
      "140724402098143 0\n");
  ASSERT_TRUE(real);
  // The layout is the code start and end and the stack start (fields 26 to 28), then the argument
  // start and end (fields 48 and 49): 94208393322496, 94208393950016, 140724402093808,
  // 140724402096802, 140724402096861.
  EXPECT_EQ(real->layout, (StatRecord::Layout{94208393322496, 94208393950016, 140724402093808,
                                              140724402096802, 140724402096861}));
  // The same fields as another user sees them, and a record that ends after field 24.
  testing::StatFields hidden{"sshd"};
  // All-zero layout fields are what a reader without access sees, and they parse as an empty
  // layout.
  hidden.layout = {};
  const auto other = parse_stat(stat_record(9, hidden));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->layout, StatRecord::Layout{});
  const auto short_record =
      parse_stat("12 (init) S 1 10 10 0 -1 0 120 0 0 0 5 3 0 0 20 0 1 0 1000 10000000 500");
  ASSERT_TRUE(short_record);
  EXPECT_EQ(short_record->layout, StatRecord::Layout{});
}

TEST(ParseStat, RecordsThatDoNotParse) {
  // These are rejected: no parentheses, a ')' before the '(', fewer than 24 fields, non-numeric
  // flags, and a negative start time in field 22.
  const char* const cases[] = {
      "",
      "12",
      "12(init)",
      "12 init S 1",
      "12) (init S 1 2 3",
      "12 (init) S 1 2 3",  // fewer than 24 fields
      "12 (init) S 1 10 10 0 -1 flags 120 0 0 0 5 3 0 0 20 0 1 0 1000 10000000 500",
      "12 (init) S 1 10 10 0 -1 0 120 0 0 0 5 3 0 0 20 0 1 0 -5 10000000 500",
  };
  for (const char* record : cases) {
    SCOPED_TRACE(record);
    EXPECT_FALSE(parse_stat(record));
  }
}

// 'X' and 'x' both map to Dead. Lowercase 's' and a non-ASCII letter are Unknown. Every letter
// keeps its code point in `code`.
TEST(RunState, EveryLetter) {
  struct Case {
    char32_t letter;
    RunState::Kind kind;
  };
  const Case cases[] = {
      {U'I', RunState::Idle},    {U'R', RunState::Running}, {U'S', RunState::Sleeping},
      {U'T', RunState::Stopped}, {U'Z', RunState::Zombie},  {U't', RunState::TracingStop},
      {U'X', RunState::Dead},    {U'x', RunState::Dead},    {U'K', RunState::Wakekill},
      {U'W', RunState::Waking},  {U'P', RunState::Parked},  {U'D', RunState::DiskSleep},
      {U'Q', RunState::Unknown}, {U's', RunState::Unknown}, {U'\u00e9', RunState::Unknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.letter));
    const RunState state = RunState::from_letter(c.letter);
    EXPECT_EQ(state.kind, c.kind);
    EXPECT_EQ(state.code, c.letter);
  }
  EXPECT_EQ(RunState::from_letter(U'Q').code, 81U);
}

TEST(SplitCmdline, ArgumentsEndAtNulBytes) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    std::vector<std::string> expected;
  };
  // Only text ended by a NUL counts, so "a\0b" gives just "a". Empty and all-space arguments are
  // dropped. Surrounding space is trimmed, including U+3000 and U+00A0. Bytes that are not valid
  // UTF-8, including a cut-short sequence, become one U+FFFD.
  const Case cases[] = {
      {"a\0\0b\0"s, {"a", "b"}},
      {" x \0"s, {"x"}},
      {"a\0b"s, {"a"}},
      {"no nul at all"s, {}},
      {""s, {}},
      {"\0\0\0"s, {}},
      {"\t\n \0"s, {}},
      {"/usr/bin/python3\0-m\0interview coder\0"s, {"/usr/bin/python3", "-m", "interview coder"}},
      {"\u3000wide\u00a0\0"s, {"wide"}},
      {"obs\xff\0"s, {"obs\ufffd"}},
      {"\xe2\x82\0"s, {"\ufffd"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(split_cmdline(c.bytes), c.expected);
  }
}

TEST(ParseStatus, NamespacesAndSeccompFromTheirFirstLines) {
  struct Case {
    std::string text;
    std::size_t namespace_ids;
    bool seccomp_filter;
  };
  // `namespace_ids` counts the ids on the first NSpid line. `seccomp_filter` is true only when the
  // first Seccomp line reads 2.
  const Case cases[] = {
      {"Name:\tx\nNSpid:\t4858\nSeccomp:\t0\n", 1, false},
      {"Name:\tx\nNSpid:\t4858\t1\n", 2, false},
      {"Name:\tx\n", 0, false},
      {"NSpid:\n", 0, false},
      {"NSpid:\t1\nNSpid:\t1\t2\n", 1, false},  // the first line decides
      {"Seccomp:\t0\nSeccomp_filters:\t0\n", 0, false},
      {"Seccomp:\t1\n", 0, false},  // strict mode cannot even open
      {"NoNewPrivs:\t1\nSeccomp:\t2\nSeccomp_filters:\t1\n", 0, true},
      {"Seccomp:\t0\nSeccomp:\t2\n", 0, false},
      {"Seccomp:\n", 0, false},
      // A name is the only free text of a status file and comes first: it cannot end a line
      // early.
      {"Name:\tSeccomp:\t2\nSeccomp:\t0\n", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const StatusRecord status = parse_status(c.text);
    EXPECT_EQ(status.namespace_ids, c.namespace_ids);
    EXPECT_EQ(status.seccomp_filter, c.seccomp_filter);
  }
  // A bad byte in the name does not stop later lines from being read.
  EXPECT_EQ(parse_status("Name:\tx\xff\nTracerPid:\t812\nNSpid:\t9\n").tracer_pid, 812U);
}

TEST(ParseStatus, ItsOwnPidFromTheFirstPidLineOnly) {
  // Only a line that starts with "Pid:" counts, so the "Pid:" inside the Name value is skipped. A
  // negative value or one too large for a Pid gives nothing.
  const auto pid = [](std::string_view text) { return parse_status(text).pid; };
  EXPECT_EQ(pid("Name:\tPid:\t9\nUmask:\t0022\nTgid:\t42\nNgid:\t0\nPid:\t42\nPPid:\t1\n"), 42U);
  EXPECT_EQ(pid("PPid:\t1\nTracerPid:\t7\n"), std::nullopt);
  EXPECT_EQ(pid("Pid:\t42\nPid:\t43\n"), 42U);
  EXPECT_EQ(pid("Pid:\t-1\n"), std::nullopt);
  EXPECT_EQ(pid("Pid:\t99999999999\n"), std::nullopt);
}

TEST(MappedPath, ThePathAfterFiveFields) {
  // The path comes after the address, permissions, offset, device and inode. Padding before it is
  // skipped and spaces inside it are kept. A missing path, or fewer than five fields, gives an
  // empty path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"7f2a1c000000-7f2a1c021000 r-xp 00000000 fd:01 1836  /usr/lib/x86_64-linux-gnu/libc.so.6",
       "/usr/lib/x86_64-linux-gnu/libc.so.6"},
      {"7f2a1c000000-7f2a1c021000 rw-p 00000000 00:00 0 ", ""},
      {"7f2a1c000000-7f2a1c021000 rw-p 00000000 00:00 0", ""},
      {"55d0-55d1 rw-p 00000000 00:00 0                          [heap]", "[heap]"},
      {"7f00-7f01 r--p 00000000 fd:01 77    /opt/my tool/cluely (deleted)",
       "/opt/my tool/cluely (deleted)"},
      {"a b c", ""},
      {"", ""},
  };
  for (const auto& [line, path] : cases) {
    SCOPED_TRACE(line);
    EXPECT_EQ(mapped_path(line), path);
  }
}

TEST(ParseMountLine, FieldsAroundTheSeparator) {
  // Mount point and options are the fifth and sixth fields before the " - " separator. Type and
  // super options are the first and third fields after it.
  const auto proc = parse_mount_line(
      "22 28 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw,hidepid=2");
  ASSERT_TRUE(proc);
  EXPECT_EQ(proc->mount_point, "/proc");
  EXPECT_EQ(proc->options, "rw,nosuid,nodev,noexec,relatime");
  EXPECT_EQ(proc->type, "proc");
  EXPECT_EQ(proc->super_options, "rw,hidepid=2");

  // Escaped spaces, tabs, line feeds and backslashes; an escape cut short stays as it is.
  const auto escaped = parse_mount_line("30 22 0:3 / /a\\040b\\011c\\012d\\134e\\04 rw - tmpfs t");
  ASSERT_TRUE(escaped);
  EXPECT_EQ(escaped->mount_point, "/a b\tc\nd\\e\\04");
  EXPECT_EQ(escaped->type, "tmpfs");
  EXPECT_EQ(escaped->super_options, "");

  // A line with no separator still parses, with an empty type. One that stops before the options
  // field fails.
  const auto no_separator = parse_mount_line("30 22 0:3 / /x rw shared:1");
  ASSERT_TRUE(no_separator);
  EXPECT_EQ(no_separator->type, "");
  EXPECT_FALSE(parse_mount_line("30 22 0:3 / /x"));
  EXPECT_FALSE(parse_mount_line(""));
}

}  // namespace
}  // namespace sidecar
