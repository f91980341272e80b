// The version queries, their descriptions, the thin-client probe and the
// special folders against the platform's settings under a temporary root.

#include "runtime/base/winquery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;

// Builds a version record by hand, so that descriptions can be tested without the environment
// settings. Platform id 2 marks an NT system; build and service pack stay zero.
OsVersionInfoEx record(uint32_t major, uint32_t minor, uint8_t product_type, uint16_t suite) {
  OsVersionInfoEx r{};
  r.size = kOsVersionInfoExSize;
  r.major = major;
  r.minor = minor;
  r.platform_id = 2;
  r.product_type = product_type;
  r.suite_mask = suite;
  return r;
}

// Windows reports 6.2 to programs whose manifest does not name a later release, so 6.2 is the one
// answer checked against the kernel library's file version. Here 6.2.9200 becomes 10.0.19041.
TEST(WindowsVersion, VersionSixTwoIsCorrectedFromTheKernelLibrary) {
  EnvVar version("VORN_WINDOWS_VERSION", "6.2.9200");
  EnvVar kernel("VORN_WINDOWS_KERNEL_VERSION", "10.0.19041.1");
  EnvVar type("VORN_WINDOWS_PRODUCT_TYPE", nullptr);
  EnvVar info("VORN_WINDOWS_PRODUCT_INFO", nullptr);
  OsVersionInfoEx r;
  ASSERT_TRUE(os_version_get(&r));
  // 156 bytes is the ANSI OSVERSIONINFOEX: five 32-bit numbers (20), a 128-byte service pack text,
  // three 16-bit numbers (6) and two single bytes.
  EXPECT_EQ(r.size, 156u);
  EXPECT_EQ(r.major, 10u);
  EXPECT_EQ(r.minor, 0u);
  EXPECT_EQ(r.build, 19041u);
  char text[256];
  EXPECT_GT(os_description(text, sizeof text), 0u);
  // Searching backwards from position 0 can match only at the start, so this tests the prefix and
  // leaves the edition open.
  EXPECT_EQ(std::string(text).rfind("Windows 10 ", 0), 0u) << text;
  // The line is not corrected.
  char line[256];
  os_description_line(line, sizeof line);
  // The first of the two blanks ends a description that has no edition, the second precedes the
  // numbers. The empty parentheses are the place of the service pack.
  EXPECT_STREQ(line, "Windows 8  6.2.9200 ()\n");

  // A file version that stops early corrects as far as it goes.
  kernel.set("6.3");
  ASSERT_TRUE(os_version_get(&r));
  EXPECT_EQ(r.major, 6u);
  EXPECT_EQ(r.minor, 3u);
  // "6.3" replaces major and minor but has no build, so the 9200 of the reported version remains.
  EXPECT_EQ(r.build, 9200u);
  OsVersionInfoEx k{};
  // The short version counts as a failure for a direct caller, although os_version_get has just
  // used its two numbers.
  EXPECT_EQ(kernel32_file_version(&k), 0);
  kernel.set("10.0.19041.1");
  EXPECT_EQ(kernel32_file_version(&k), 1);
  EXPECT_EQ(k.build, 19041u);
  // Any other version is left as the system reports it.
  version.set("6.1.7601");
  // The kernel setting still says 10.0.19041.1 here, so an unchanged 6.1 proves that it was not
  // applied.
  ASSERT_TRUE(os_version_get(&r));
  EXPECT_EQ(r.major, 6u);
  EXPECT_EQ(r.minor, 1u);
}

TEST(WindowsVersion, DescriptionsNameTheSystemAndEdition) {
  EnvVar r2("VORN_WINDOWS_SERVER_R2", nullptr);
  EnvVar info("VORN_WINDOWS_PRODUCT_INFO", nullptr);
  // Up to 5.2 the edition follows from product type and suite mask; from 6.0 on it follows from
  // the product info setting. Without a known product info the name ends in a blank, as in
  // "Windows Server 2016 ". A version outside the known ones, such as 5.3 or 11.0, gives plain
  // "Windows". In the row with both 0x4000 and 0x80 the Compute Cluster text wins, although 0x80
  // alone gives a Datacenter text.
  const struct {
    OsVersionInfoEx r;
    const char* product_info;
    const char* want;
  } cases[] = {
    {record(5, 0, 1, 0), nullptr, "Windows 2000 Professional"},
    {record(5, 0, 3, 0x80), nullptr, "Windows 2000 Datacenter Server"},
    {record(5, 0, 3, 0x2), nullptr, "Windows 2000 Advanced Server"},
    {record(5, 1, 1, 0x200), nullptr, "Windows XP Home Edition"},
    {record(5, 1, 1, 0), nullptr, "Windows XP Professional"},
#if defined(__x86_64__)
    {record(5, 2, 1, 0), nullptr, "Windows XP Professional x64 Edition"},
#endif
    {record(5, 2, 3, 0x2), nullptr, "Windows Server 2003, Enterprise Edition"},
    {record(5, 2, 3, 0x2000), nullptr, "Windows Storage Server 2003 Standard Edition"},
    {record(5, 2, 3, 0x4000 | 0x80), nullptr, "Windows Server 2003, Compute Cluster Edition"},
    {record(5, 2, 3, 0x400), nullptr, "Windows Server 2003, Web Edition"},
    {record(5, 3, 1, 0), nullptr, "Windows"},
    {record(6, 1, 1, 0), "48", "Windows 7 Professional"},
    {record(6, 1, 3, 0), nullptr, "Windows Server 2008 R2 "},
    {record(6, 3, 1, 0), "3", "Windows 8.1 Home Premium Edition"},
    {record(6, 0, 3, 0), "12", "Windows Server 2008 Datacenter Edition (core installation)"},
    {record(10, 0, 1, 0), "4", "Windows 10 Enterprise Edition"},
    {record(10, 0, 3, 0), "999", "Windows Server 2016 "},
    {record(11, 0, 1, 0), "48", "Windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // The setting has to be in place before the call, which looks it up afresh for each row.
    info.set(c.product_info);
    char text[256];
    const size_t n = os_description_text(&c.r, text, sizeof text);
    EXPECT_STREQ(text, c.want);
    EXPECT_EQ(n, std::strlen(c.want));
  }
  OsVersionInfoEx pre = record(4, 10, 1, 0);
  // Platform id 1 stands for the systems before NT, which get the bare name whatever their version
  // numbers.
  pre.platform_id = 1;
  char text[64];
  os_description_text(&pre, text, sizeof text);
  EXPECT_STREQ(text, "Windows");
  // Set only after the loop, because the 5.2 server rows above expect names without "R2".
  r2.set("1");
  OsVersionInfoEx server = record(5, 2, 3, 0x80);
  os_description_text(&server, text, sizeof text);
  EXPECT_STREQ(text, "Windows Server 2003 R2, Datacenter Edition");
  // Cut to the buffer, always terminated.
  char small[8];
  // The result is the length kept in the buffer, 7, not the length of the full description.
  EXPECT_EQ(os_description_text(&server, small, sizeof small), 7u);
  EXPECT_STREQ(small, "Windows");
}

TEST(WindowsVersion, DescriptionLineCarriesNumbersAndServicePack) {
  EnvVar version("VORN_WINDOWS_VERSION", "6.1.7601");
  EnvVar pre("VORN_WINDOWS_PRE_NT", nullptr);
  EnvVar type("VORN_WINDOWS_PRODUCT_TYPE", nullptr);
  EnvVar info("VORN_WINDOWS_PRODUCT_INFO", "48");
  EnvVar sp("VORN_WINDOWS_SERVICE_PACK", "Service Pack 1");
  char line[256];
  const int n = os_description_line(line, sizeof line);
  EXPECT_STREQ(line, "Windows 7 Professional 6.1.7601 (Service Pack 1)\n");
  // The count includes the newline at the end of the line.
  EXPECT_EQ(n, static_cast<int>(std::strlen(line)));
  pre.set("1");
  os_description_line(line, sizeof line);
  // The pre-NT setting replaces both the name and the 6.1.7601 set above, but the service pack
  // text is still carried over.
  EXPECT_STREQ(line, "Windows 4.10.2222 (Service Pack 1)\n");
}

TEST(ThinClient, ProbeLooksForTheMakerInTheControlPanelFile) {
  test::TempDir root(true);
  EnvVar vdir("VORNDIR", nullptr);
  EnvVar vpath("VORNPATH", "\\tc");
  // "CompanyName", two units, then the maker, as UTF-16LE.
  auto utf16 = [](const std::string& text) {
    // Each ASCII character becomes its own byte and then a zero byte, low byte first. The zeros
    // are why the contents travel as std::string and not as C strings.
    std::string out;
    for (char c : text) {
      out.push_back(c);
      out.push_back('\0');
    }
    return out;
  };
  const std::string padding = utf16("xxxxxxxxxxxxxxxxxxxx");
  // Name, two units and maker take 11 + 2 + 6 = 19 units. The third row is just that long and is
  // expected to be missed, so the padding in the first two rows matters.
  const struct {
    std::string bytes;
    bool want;
  } cases[] = {
      {padding + utf16("CompanyName") + utf16("\x01\x01") + utf16("Thinco") + padding, true},
      {padding + utf16("CompanyName") + utf16("\x01\x01") + utf16("Other!") + padding, false},
      {utf16("CompanyName") + utf16("\x01\x01") + utf16("Thinco"), false},  // ends within 19 units of the end
      {"", false},
  };
  ASSERT_EQ(::mkdir(root.file("tc").c_str(), 0755), 0);
  // This false comes before the row that expects true, so the test also shows that the probe does
  // not keep its first answer.
  EXPECT_FALSE(thin_client_probe());  // no file
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(test::write_file(root.file("tc/tcname.cpl"), c.bytes));
    EXPECT_EQ(thin_client_probe(), c.want);
  }
}

TEST(SpecialFolders, PlatformTableFirstThenTheRegistry) {
  test::TempDir root(true);
  char buf[260];
  EXPECT_TRUE(special_folder_shell(buf, 35));
  EXPECT_STREQ(buf, "/var/lib/vorn");
  EXPECT_TRUE(special_folder_path(buf, 38));
  EXPECT_STREQ(buf, "/opt");
  EXPECT_FALSE(special_folder_shell(nullptr, 35));
  EXPECT_FALSE(special_folder_path(buf, 5));

  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders", 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char appdata[] = "C:\\ProgramData";
  // The size includes the terminator, unlike that of the "Programs" value stored further down.
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Common AppData", 0, REG_SZ, appdata, sizeof appdata), ERROR_SUCCESS);
  const char programs[] = "%ALLUSERSPROFILE%\\Programs";
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Common Programs", 0, REG_EXPAND_SZ, programs, sizeof programs),
            ERROR_SUCCESS);
  // The handle variable is used again for the user's key, so the machine's key is closed first.
  plat::plat_reg_close_key(key);
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_CURRENT_USER,
                                         "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\explorer\\Shell Folders", 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  const char unterminated[] = {'D', ':', '\\', 'x'};  // stored without its terminator
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "Programs", 0, REG_SZ, unterminated, sizeof unterminated), ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
  // Folders 35 and 23 are looked up under the machine's key and 2 under the user's. The bit 0x8000
  // does not change which value is read. Folder 38 has no value here, although the platform table
  // answered for it above.
  const struct {
    int folder;
    const char* want;  // null: false
  } cases[] = {
      {35, "C:\\ProgramData"},
      {35 | 0x8000, "C:\\ProgramData"},
      {23, nullptr},  // expandable: false
      {38, nullptr},  // no value
      {2, "D:\\x"},
      {7, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    // With the buffer full of 'z', the "D:\x" row passes only if the lookup adds the terminator
    // that the stored value lacks.
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(special_folder_registry(buf, c.folder), c.want != nullptr);
    if (c.want != nullptr) {
      EXPECT_STREQ(buf, c.want);
    }
  }
  EXPECT_FALSE(special_folder_registry(nullptr, 35));
}

}  // namespace
}  // namespace vorn
