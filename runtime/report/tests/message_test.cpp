/*
 * Checks what print_message and event_log_write deliver: the text handed to the output hook and
 * the record that lands in the Application event log. The fixture installs capture() as the hook
 * and clears the filter, title and program name before a test runs. A test then writes a message,
 * reads g_captured for the hook's side and calls newest_record() for the log's side. The last test
 * stands apart from the fixture and checks the buffer size rule of config_folder.
 */
#include "runtime/report/message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/eventlog/plat_eventlog.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "runtime/report/eventlog.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;

// The newest record of the Application log.
std::optional<plat::EventRecord> newest_record() {
  plat::EventLog* h = plat::plat_eventlog_open(nullptr, "Application");
  if (h == nullptr) return std::nullopt;
  std::vector<uint8_t> buf(0x40000);
  uint32_t got = 0;
  uint32_t needed = 0;
  std::optional<plat::EventRecord> out;
  // A backwards read puts the newest record first in the buffer, so parsing from the start of buf
  // yields the newest one however many records were returned.
  if (plat::plat_eventlog_read(h, plat::kEventReadSequential | plat::kEventReadBackwards, 0, buf.data(), buf.size(),
                               &got, &needed)) {
    plat::EventRecord r;
    if (plat::plat_eventlog_parse(buf.data(), got, r)) out = r;
  }
  plat::plat_eventlog_close(h);
  return out;
}

uint32_t record_count() {
  plat::EventLog* h = plat::plat_eventlog_open(nullptr, "Application");
  uint32_t n = 0;
  if (h != nullptr) plat::plat_eventlog_count(h, &n);
  plat::plat_eventlog_close(h);
  return n;
}

// length starts at -1 so that a hook call passing length 0 can be told from no call at all.
struct Captured {
  int calls = 0;
  uint32_t flags = 0;
  std::string text;
  int length = -1;
};
Captured g_captured;

// The text is copied, so a test does not depend on the caller's buffer after the hook returns. The
// copy stops at the terminating NUL while length is stored as passed, which lets a test check one
// against the other.
void capture(uint32_t flags, const char* text, int length) {
  ++g_captured.calls;
  g_captured.flags = flags;
  g_captured.text.assign(text);
  g_captured.length = length;
}

int refuse_all(uint32_t) { return 0; }

class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_captured = Captured{};
    set_message_output_hook(capture);
    set_message_filter_hook(nullptr);
    // Without a title the second string of a record is the bare "07.12.03.14250", which the test
    // of the first strings expects before it sets a title.
    event_log_set_title(nullptr);
    event_log_set_program_name(nullptr);
  }
  // The hooks and names belong to the process, not to the fixture, and would otherwise stay in
  // force for tests that do not use it.
  void TearDown() override {
    set_message_output_hook(nullptr);
    set_message_filter_hook(nullptr);
    event_log_set_program_name(nullptr);
    event_log_set_session_uuid_fn(nullptr);
  }
  test::TempDir root_{true};
  // CONNHOSTNAME outranks the program name as event source, so a value inherited from the
  // surroundings would change the records.
  EnvVar no_host_{"CONNHOSTNAME", nullptr};
};

TEST_F(MessageTest, HookGetsTheTextAsFormattedAndTheEventLogGetsCrLf) {
  EXPECT_EQ(print_message(2, "a\nb\r%s", "c"), 1);
  EXPECT_EQ(g_captured.calls, 1);
  EXPECT_EQ(g_captured.flags, 2u);
  EXPECT_EQ(g_captured.text, "a\nb\rc");
  EXPECT_EQ(g_captured.length, 5);
  auto r = newest_record();
  ASSERT_TRUE(r);
  ASSERT_EQ(r->strings.size(), 3u);
  // The hook saw the bare \n and \r; only the logged copy has them widened. The text is the third
  // string, after the process identity and the title.
  EXPECT_EQ(r->strings[2], "a\r\nb\r\nc");
  EXPECT_EQ(r->event_type, plat::kEventWarning);
}

// A \r\n pair counts as one line end, and a lone \r or \n as one each. So "\r\r\n" is a lone \r
// followed by a pair and gives two line ends, and "\n\r" is no pair and gives two as well.
TEST_F(MessageTest, LineEndsBecomeCrLfExactlyOnce) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"a\nb\rc", "a\r\nb\r\nc"}, {"\r\n", "\r\n"},     {"\n\n", "\r\n\r\n"}, {"\r\r\n", "\r\n\r\n"},
      {"x\r", "x\r\n"},           {"\n\r", "\r\n\r\n"}, {"plain", "plain"},   {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    char out[32];
    int n = message_crlf(c.in, static_cast<int>(std::strlen(c.in)), out);
    EXPECT_EQ(std::string(out, static_cast<size_t>(n)), c.out);
  }
}

// The cut comes before the widening: 3000 line feeds become 2047, and the log then holds 2047
// pairs, or 4094 characters. A limit applied after the widening would lose about half of them.
TEST_F(MessageTest, LongTextIsCutAt2047AndStillNormalisedWhole) {
  std::string lfs(3000, '\n');
  EXPECT_EQ(print_message(0, "%s", lfs.c_str()), 1);
  EXPECT_EQ(g_captured.length, 2047);
  auto r = newest_record();
  ASSERT_TRUE(r);
  std::string want;
  for (int i = 0; i < 2047; ++i) want += "\r\n";
  EXPECT_EQ(r->strings[2], want);
}

TEST_F(MessageTest, FilterThatRefusesSuppressesEverything) {
  set_message_filter_hook(refuse_all);
  EXPECT_EQ(print_message(3, "never"), 0);
  EXPECT_EQ(g_captured.calls, 0);
  // This is an absolute count, not a difference, so the test needs a log that is empty when it
  // starts.
  EXPECT_EQ(record_count(), 0u);
}

TEST_F(MessageTest, EventSourceIsConnHostThenProgramNameThenUnknown) {
  struct Case {
    const char* connhost;
    const char* program;
    const char* source;
  };
  // An empty CONNHOSTNAME counts as unset. The row with no names has to stay last, because the
  // check after the loop reads the program name that its write leaves behind.
  const Case cases[] = {
      {"svc1", "prog", "svc1"},
      {"", "prog", "prog"},
      {nullptr, "prog", "prog"},
      {nullptr, nullptr, "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EnvVar host("CONNHOSTNAME", c.connhost);
    event_log_set_program_name(c.program);
    ASSERT_EQ(print_message(1, "m"), 1);
    auto r = newest_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->source, c.source);
  }
  // With no name set the first write made the name "Unknown".
  EXPECT_EQ(event_log_program_name(), "Unknown");
}

TEST_F(MessageTest, FlagsChooseTypeCategoryIdentifierAndForm) {
  struct Case {
    uint32_t flags;
    uint16_t type;
    uint16_t category;
    uint32_t id;
    size_t strings;
  };
  // In these rows the low byte picks the type: 2 gives a warning, 3 and 0xFF an error, 0 and 1
  // information. The higher bits pick the category, and 0x300, with both 0x100 and 0x200 set, gets
  // category 1. The 0x402 row has its own identifier and one string fewer.
  const Case cases[] = {
      {0x801, plat::kEventInformation, 0, 0xC0002710, 3}, {0x000, plat::kEventInformation, 0, 0xC0002710, 3},
      {0x203, plat::kEventError, 2, 0xC0002710, 3},       {0x402, plat::kEventWarning, 3, 0xC0002733, 2},
      {0x1FF, plat::kEventError, 1, 0xC0002710, 3},       {0x300, plat::kEventInformation, 1, 0xC0002710, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    ASSERT_EQ(event_log_write(c.flags, "the text"), 1);
    auto r = newest_record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->event_type, c.type);
    EXPECT_EQ(r->category, c.category);
    EXPECT_EQ(r->event_id, c.id);
    ASSERT_EQ(r->strings.size(), c.strings);
    // The text is the last string in both the two-string and the three-string form, so back()
    // serves either.
    EXPECT_EQ(r->strings.back(), "the text");
  }
}

// The sixteen bytes all differ, so a swapped or misplaced byte shows in the printed identity.
const uint8_t kSession[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xb0, 0xb1, 0xc0, 0xc1,
                              0xd0, 0xd1, 0xe0, 0xe1, 0xe2, 0xe3, 0xe4, 0xe5};
const uint8_t* test_session() { return kSession; }

TEST_F(MessageTest, FirstStringNamesProgramUserSessionAndProcess) {
  ASSERT_EQ(event_log_write(1, "x"), 1);
  auto r = newest_record();
  ASSERT_TRUE(r);
  const std::string prog = plat::plat_process_program_path();
  const std::string pid = std::to_string(plat::plat_process_current_id());
  EXPECT_EQ(r->strings[0], prog + "[" + plat::plat_user_name() + ",00000000-0000-0000-0000-000000000000," + pid + "]");
  EXPECT_EQ(r->strings[1], "07.12.03.14250");

  event_log_set_session_uuid_fn(test_session);
  event_log_set_title("VORN_ET 07.12.03.14250");
  ASSERT_EQ(event_log_write(1, "x"), 1);
  r = newest_record();
  ASSERT_TRUE(r);
  // The first group is printed as a little-endian 32-bit number and the next two as 16-bit ones,
  // so a0 a1 a2 a3 reads a3a2a1a0 and b0 b1 reads b1b0. The last eight bytes keep their order.
  EXPECT_EQ(r->strings[0], prog + "[" + plat::plat_user_name() + ",a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5," + pid + "]");
  EXPECT_EQ(r->strings[1], "VORN_ET 07.12.03.14250");
}

TEST_F(MessageTest, TheRecordCarriesTheAccountsSid) {
  ASSERT_EQ(event_log_write(1, "x"), 1);
  auto r = newest_record();
  ASSERT_TRUE(r);
  std::vector<uint8_t> sid;
  ASSERT_TRUE(plat::plat_account_sid(plat::plat_user_name(), sid));
  EXPECT_EQ(r->sid, sid);
}

TEST(ConfigFolder, IsTheCommonDataFolderWithWdmVornWhenItFits) {
  std::string common;
  ASSERT_TRUE(plat::plat_special_folder(plat::kFolderCommonAppData, common));
  const std::string want = common + "\\WDM\\VORN";
  char buf[260];
  EXPECT_EQ(config_folder(buf, sizeof buf), want.size());
  EXPECT_EQ(std::string(buf), want);
  // The suffix "\WDM\VORN" has 9 characters, so common.size() + 9 leaves no room for the
  // terminating NUL and gives 0, while one byte more is just enough.
  EXPECT_EQ(config_folder(buf, common.size() + 9), 0u);
  EXPECT_EQ(config_folder(buf, common.size() + 10), want.size());
}

}  // namespace
}  // namespace vorn
