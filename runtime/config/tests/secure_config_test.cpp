/*
 * Exercises the reading of vorn.conf and authentication.conf together with the settings taken from
 * them: process status counts, SOAP user rules, flags, encoding and SSL variables. The fixture
 * tests write a file with chosen contents, and sometimes chosen access modes, then call the reader
 * and compare status, value and message. A file that others could have changed is refused as a
 * whole, and callers then fall back to their defaults. The output hook leaves the last printed
 * message in g_printed, and process status objects are released after the test.
 */
#include "runtime/config/secure_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/base/text.h"
#include "runtime/config/tests/config_fixture.h"
#include "runtime/pstat/pstat.h"
#include "runtime/report/message.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using test::EnvVar;

std::string g_printed;
// Assignment keeps just the latest message, so a test that expects silence has to clear the string
// first.
void capture_print(uint32_t, const char* text, int) { g_printed = text; }

class SecureConfigTest : public test::ConfigFolderTest {
 protected:
  void SetUp() override {
    ConfigFolderTest::SetUp();
    set_message_output_hook(capture_print);
    g_printed.clear();
  }
  void TearDown() override {
    set_message_output_hook(nullptr);
    // Attached state and cached counts outlive a test within the process; left in place, they
    // would hide the vorn.conf of the next one.
    pstat_detach();
    pstat_close_objects();
    pstat_forget_cached_counts();
  }
  EnvVar no_size_{"VORN_PSTAT_SIZE", nullptr};
  EnvVar no_sysid_{"SYSTEMID", nullptr};
};

TEST_F(SecureConfigTest, VornConfCountsAndMarkerFileReachTheProcessStatusAttach) {
  put("vorn.conf", "[pstat]\nMaxPartitions=9\nMaxGlobals=4\n");
  ASSERT_EQ(pstat_write_size_file(), 1);
  // The file name carries the entry size as a power of two: pstat_8 stands for 2^8 = 256 bytes,
  // the entry_size seen after attaching.
  EXPECT_EQ(test::read_file(dir_ + "/pstat_8"),
            "# Presence of this file is used to set the size of a partition to 256 bytes\r\n");
  ASSERT_EQ(pstat_attach(nullptr), 0);
  const PstatLayout l = pstat_layout();
  EXPECT_EQ(l.partitions, 9u);
  EXPECT_EQ(l.globals, 4u);
  EXPECT_EQ(l.entry_size, 256u);
  EXPECT_EQ(g_printed, "");
}

TEST_F(SecureConfigTest, FileOrFolderWritableByOthersIsRefused) {
  struct Case {
    const char* label;
    unsigned file_mode;
    unsigned folder_mode;
    bool refused;
  };
  // Write permission for the group or for others is what causes refusal, on the file or on the
  // folder above. A sticky folder (01777) is accepted although everyone may write to it, since
  // there users cannot replace files they do not own.
  const Case cases[] = {
      {"owner only", 0644, 0755, false},
      {"read-only for everyone", 0444, 0555, false},
      {"group-writable file", 0664, 0755, true},
      {"world-writable file", 0646, 0755, true},
      {"group-writable folder", 0644, 0775, true},
      {"world-writable folder", 0644, 0757, true},
      {"sticky world-writable folder", 0644, 01777, false},
  };
  const std::string wdm = fs::path(dir_).parent_path().string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    put("vorn.conf", "[PSTAT]\nMaxPartitions=9\n", c.file_mode);
    // The folder above the configuration folder is the one loosened.
    fs::permissions(wdm, fs::perms(c.folder_mode));
    char message[512] = "";
    {
      // Status and message are both set while the object is constructed, and a refused file gives
      // out no values even though its text is well formed.
      VornConfig conf(message, sizeof message);
      const std::string path = path_of("vorn.conf");
      if (c.refused) {
        EXPECT_EQ(secure_config_status(&conf), kConfigError);
        EXPECT_EQ(std::string(message), "Insecure access permissions on " + path);
        EXPECT_EQ(secure_config_value(&conf, "PSTAT", "MaxPartitions"), nullptr);
      } else {
        EXPECT_EQ(secure_config_status(&conf), kConfigReady) << message;
        EXPECT_STREQ(secure_config_value(&conf, "PSTAT", "MaxPartitions"), "9");
      }
    }
    g_printed.clear();
    PstatCounts counts{};
    EXPECT_EQ(pstat_config_counts(&counts), !c.refused);
    // A refused file leaves the default of 512 partitions in place, and the reason is printed
    // because this call has no message buffer.
    EXPECT_EQ(counts.partitions, c.refused ? 512 : 9);
    EXPECT_EQ(g_printed, c.refused ? "Insecure access permissions on " + path_of("vorn.conf") : "");
    // The modes are put back before the next round, as a file left at 0444 cannot be opened for
    // writing by an ordinary owner.
    fs::permissions(wdm, fs::perms(0755));
    fs::permissions(dir_ + "/vorn.conf", fs::perms(0644));
  }
}

TEST_F(SecureConfigTest, MissingFileNamesItsPath) {
  char message[512] = "";
  VornConfig conf(message, sizeof message);
  EXPECT_EQ(secure_config_status(&conf), kConfigNotAvailable);
  EXPECT_EQ(std::string(message), path_of("vorn.conf") + " does not exist");
  // With no file a flag reads as false, and the user check passes on the not-available status
  // instead of granting access.
  EXPECT_FALSE(secure_config_flag(&conf, "Development", "AllowVcc"));
  EXPECT_EQ(secure_config_check_soap_user(&conf, "bob"), kConfigNotAvailable);
  PstatCounts counts{};
  EXPECT_FALSE(pstat_config_counts(&counts));
}

TEST_F(SecureConfigTest, SoapUserCheck) {
  struct Case {
    const char* conf;
    const char* user;
    uint32_t status;
    const char* message;  // %s: the document's path
  };
  // A pattern with an exclamation mark denies, and it wins even after an allowing pattern has
  // matched: opsadmin fits ops* but is still denied. Denials alone admit nobody, so bob is refused
  // when only !guest is listed. Once a [SOAP] section exists a user is required, even with the
  // pattern *; without the section everyone passes, including a null user.
  const Case cases[] = {
      {"[SOAP]\nValidUser=ops*\nValidUser=!opsadmin\n", "opsadmin", kConfigUserDenied,
       "Access for user 'opsadmin' has been denied by the [SOAP] section of %s"},
      {"[SOAP]\nValidUser=ops*\nValidUser=!opsadmin\n", "opsuser", kConfigReady, ""},
      {"[SOAP]\nValidUser=!guest\n", "bob", kConfigUserDenied,
       "Access for user 'bob' has been denied by the [SOAP] section of %s"},
      {"[SOAP]\n", "bob", kConfigNoValidUser, "Missing ValidUser key in the [SOAP] section of %s"},
      {"[SOAP]\nValidUser=*\n", nullptr, kConfigNeedsUser,
       "The [SOAP] section of %s mandates that SOAP services are executed under a Unix user account"},
      {"[other]\n", "bob", kConfigReady, ""},
      {"[other]\n", nullptr, kConfigReady, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conf) + (c.user ? c.user : "(none)"));
    put("vorn.conf", c.conf);
    // Starting from "x" shows that a successful check empties the buffer and does not merely leave
    // it alone.
    char message[512] = "x";
    EXPECT_EQ(vorn_check_soap_user(c.user, message, sizeof message), c.status);
    std::string want = c.message;
    if (size_t at = want.find("%s"); at != std::string::npos) want.replace(at, 2, path_of("vorn.conf"));
    EXPECT_EQ(std::string(message), want);
  }
}

TEST_F(SecureConfigTest, FlagsEncodingAndSslSettings) {
  struct FlagCase {
    const char* text;
    bool vcc;
  };
  // Any of the listed non-zero numbers switches the flag on, while text such as yes does not. The
  // section is found although its name is written in lower case.
  for (const FlagCase& c : {FlagCase{"AllowVcc=2", true}, FlagCase{"AllowVcc=1", true}, FlagCase{"AllowVcc=0", false},
                            FlagCase{"AllowVornDir=1", false}, FlagCase{"AllowVcc=yes", false}}) {
    SCOPED_TRACE(c.text);
    put("vorn.conf", std::string("[development]\n") + c.text + "\n");
    EXPECT_EQ(vorn_allow_vcc(), c.vcc);
  }
  struct EncodingCase {
    const char* text;
    uint32_t encoding;
  };
  // The spelling with a hyphen is not recognised and gives 1, the same result as a missing key.
  for (const EncodingCase& c : {EncodingCase{"Encoding=UTF8", 2}, EncodingCase{"Encoding=utf-8", 1},
                                EncodingCase{"Other=1", 1}}) {
    SCOPED_TRACE(c.text);
    put("authentication.conf", std::string("[Authentication]\n") + c.text + "\n");
    // The odd starting value proves that the call writes the status on success too.
    uint32_t status = 9;
    EXPECT_EQ(auth_encoding(&status, nullptr, 0), c.encoding);
    EXPECT_EQ(status, 0u);
  }
  put("authentication.conf", "[Authentication]\nEncoding=utf8\n", 0666);
  char message[256] = "";
  uint32_t status = 0;
  // The refused file falls back to encoding 1; the reason goes to the caller's buffer and to the
  // print hook alike.
  EXPECT_EQ(auth_encoding(&status, message, sizeof message), 1u);
  EXPECT_EQ(status, kConfigError);
  EXPECT_EQ(std::string(message), "Insecure access permissions on " + path_of("authentication.conf"));
  EXPECT_EQ(g_printed, message);

  // Both variables start out unset, so whatever is found afterwards was exported by the call.
  // CipherList is absent from the file, and its variable stays unset.
  EnvVar min("VORN_MIN_SSL_PROTOCOL", nullptr);
  EnvVar ciphers("VORN_SSL_CIPHER_LIST", nullptr);
  put("vorn.conf", "[SSL]\nMinProtocol=TLSv1.2\n");
  ssl_settings_to_env();
  EXPECT_STREQ(env_get("VORN_MIN_SSL_PROTOCOL"), "TLSv1.2");
  EXPECT_EQ(env_get("VORN_SSL_CIPHER_LIST"), nullptr);
}

TEST_F(SecureConfigTest, SuppressBgShellIsReadOncePerProcess) {
  // An earlier caller in the same process may already have stored the answer, so it is dropped
  // before the first read.
  syslog_forget_suppress_bgshell();
  put("vorn.conf", "[syslog]\nSuppressBGShellMsg=1\n");
  EXPECT_TRUE(syslog_suppress_bgshell());
  put("vorn.conf", "[syslog]\nSuppressBGShellMsg=0\n");
  EXPECT_TRUE(syslog_suppress_bgshell());
  syslog_forget_suppress_bgshell();
  EXPECT_FALSE(syslog_suppress_bgshell());
}

TEST(MemCasefind, FindsTheWholePatternCaseBlind) {
  const std::string text = "abcDEFabc";
  const char* t = text.data();
  // Both ranges are half-open pointer pairs, so no terminating null is needed. An empty pattern
  // matches at the start. For "bcx" the two places where "bc" occurs fail, one on D and one
  // because the text ends.
  auto find = [&](const char* p) { return mem_casefind(t, t + text.size(), p, p + std::strlen(p)); };
  EXPECT_EQ(find("def"), t + 3);
  EXPECT_EQ(find("fA"), t + 5);
  EXPECT_EQ(find(""), t);
  EXPECT_EQ(find("abcd"), t);
  EXPECT_EQ(find("bcx"), nullptr);
  EXPECT_EQ(find("abcDEFabcX"), nullptr);
}

}  // namespace
}  // namespace vorn
