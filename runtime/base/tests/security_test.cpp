// Security records: what their entries mean as permission bits and the object
// group, the entries mode bits cannot express, the built access list, and
// account SIDs.

#include "runtime/base/security.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_account.h"
#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// The SID form used for a local group: S-1-22-2- followed by the group id.
std::string own_group_sid() { return "S-1-22-2-" + std::to_string(plat::plat_current_group_id()); }

struct Ace {
  // The two words stand for SIDs that are known only at run time; record_with replaces them.
  const char* trustee;  // a SID, or "owner" / "own group"
  uint32_t kind;
  uint32_t access;
};

// A new record owned by the current user with the entries added in order;
// the results of the adds in added.
SecurityRecord* record_with(const std::vector<Ace>& aces, std::vector<bool>* added = nullptr) {
  // A new record already has the current user as its owner, which the "owner" entries rely on.
  SecurityRecord* r = security_record_new(0);
  EXPECT_NE(r, nullptr);
  EXPECT_NE(r->owner, nullptr);
  for (const Ace& a : aces) {
    std::string sid = a.trustee;
    if (sid == "owner") sid = r->owner;
    if (sid == "own group") sid = own_group_sid();
    // The SID is handed over as a heap copy and not freed here, whether or not the entry is
    // accepted.
    const bool ok = security_record_add_ace(r, heap_strdup(sid.c_str()), 0, a.kind, a.access, 0);
    if (added != nullptr) added->push_back(ok);
  }
  return r;
}

constexpr uint32_t R = GENERIC_READ;
constexpr uint32_t W = GENERIC_WRITE;
constexpr uint32_t X = GENERIC_EXECUTE;
constexpr uint32_t ALL = GENERIC_ALL;
constexpr uint32_t kAllow = kSecurityAllow;
constexpr uint32_t kDeny = kSecurityDeny;

// Entries are weighed in order for the owner, the group and the others, and for each right the
// first entry that applies decides. In the power users row the denied W comes before the users' R
// and W, so the group keeps only read: 0440. In the row with the deny for everyone first, the
// owner's 7 loses its write bit and becomes 5: 0500.
TEST(SecurityRecord, EntriesBecomePermissionBitsAndTheObjectGroup) {
  // With the setting cleared, the current group is the object group, whatever the surrounding
  // environment says.
  test::EnvVar group("VORN_OBJECT_GROUP", nullptr);
  const struct {
    const char* what;
    std::vector<Ace> aces;
    uint32_t mode;
    bool shared_group;
  } cases[] = {
      {"owner only", {{"owner", kAllow, ALL}}, 0700, false},
      {"owner, users read, everyone nothing",
       {{"owner", kAllow, R | W}, {kSidUsers, kAllow, R}, {kSidEveryone, kAllow, 0}},
       0640,
       true},
      {"a deny for everyone first also holds the owner back",
       {{kSidEveryone, kDeny, W}, {"owner", kAllow, ALL}},
       0500,
       false},
      {"a deny after the owner's allow holds back the others only",
       {{"owner", kAllow, ALL}, {kSidEveryone, kDeny, ALL}, {kSidUsers, kAllow, R}},
       0700,
       false},
      {"everyone reaches every class", {{kSidEveryone, kAllow, R}}, 0444, true},
      {"root is never restricted by bits",
       {{kSidLocalSystem, kAllow, ALL}, {kSidAdministrators, kAllow, ALL}},
       0,
       false},
      {"group trustees add up, the owner among them",
       {{kSidAuthenticatedUsers, kAllow, W | X}, {"own group", kAllow, R}},
       0770,
       true},
      {"power users deny before users allow",
       {{"owner", kAllow, R}, {kSidPowerUsers, kDeny, W}, {kSidUsers, kAllow, R | W}},
       0440,
       true},
      {"entries of other kinds are skipped", {{kSidEveryone, 7, ALL}}, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<bool> added;
    SecurityRecord* r = record_with(c.aces, &added);
    for (bool ok : added) EXPECT_TRUE(ok);
    // The mode and shared_group are read after the access list has been built, because the build
    // works them out from the entries.
    ASSERT_TRUE(security_record_build_dacl(r));
    EXPECT_EQ(r->mode, c.mode) << std::oct << r->mode;
    // True in those rows where the group class ends up with some right; a mode of 0700 or 0 needs
    // no shared group.
    EXPECT_EQ(r->shared_group, c.shared_group);
    security_record_free(r);
  }
}

TEST(SecurityRecord, EntriesModeBitsCannotExpressAreRefused) {
  test::EnvVar group("VORN_OBJECT_GROUP", nullptr);
  // The offset gives ids other than the current ones, so these SIDs fit neither the owner nor the
  // object group.
  const std::string another_account = "S-1-22-1-" + std::to_string(plat::plat_current_user_id() + 12345);
  const std::string another_group = "S-1-22-2-" + std::to_string(plat::plat_current_group_id() + 12345);
  const struct {
    const char* what;
    std::string sid;
    uint32_t kind;
    uint32_t access;
  } cases[] = {
      {"another account", another_account, kAllow, R},
      {"a group other than the object group", another_group, kAllow, R},
      {"Guests", "S-1-5-32-546", kAllow, R},
      {"a deny for LocalSystem", kSidLocalSystem, kDeny, W},
      {"a deny for Administrators", kSidAdministrators, kDeny, ALL},
      {"a right beyond the generic ones", kSidEveryone, kAllow, R | 0x1},
      {"a specific right alone", kSidUsers, kAllow, 0x00120089},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The record starts with one accepted entry, so the checks below can tell an unchanged list
    // from an emptied one.
    SecurityRecord* r = record_with({{"owner", kAllow, ALL}});
    // Cleared first, so that the error found afterwards must come from the refused add.
    plat::plat_set_last_error(0);
    EXPECT_FALSE(security_record_add_ace(r, heap_strdup(c.sid.c_str()), 0, c.kind, c.access, 0));
    EXPECT_EQ(plat::plat_last_error(), ERROR_NOT_SUPPORTED);
    ASSERT_NE(r->first, nullptr);
    EXPECT_EQ(r->first->next, nullptr);  // nothing added
    security_record_free(r);
  }
}

TEST(SecurityRecord, TheObjectGroupSettingNamesTheGroupClass) {
  const std::string g = std::to_string(plat::plat_current_group_id() + 77);
  test::EnvVar group("VORN_OBJECT_GROUP", g.c_str());
  SecurityRecord* r = security_record_new(0);
  // The group named by the setting is accepted although it is not the current one, and the current
  // group is then refused below.
  EXPECT_TRUE(security_record_add_ace(r, heap_strdup(("S-1-22-2-" + g).c_str()), 0, kAllow, R | W, 0));
  EXPECT_FALSE(security_record_add_ace(r, heap_strdup(own_group_sid().c_str()), 0, kAllow, R, 0));
  ASSERT_TRUE(security_record_build_dacl(r));
  // There is no entry for the owner: both sixes come from the group's read and write, as the owner
  // counts as one of its members.
  EXPECT_EQ(r->mode, 0660u);
  EXPECT_TRUE(r->shared_group);
  security_record_free(r);
}

TEST(SecurityRecord, AccessListKeepsTheOrderOfTheCalls) {
  SecurityRecord* r = record_with({{"owner", kAllow, ALL}, {kSidLocalSystem, kAllow, ALL}, {kSidEveryone, kDeny, W}});
  // Set before the build, which carries the flags over into the list: 0x103 becomes 3. The last
  // entry is the deny for everyone.
  r->last->flags = 0x103;  // only the low byte reaches the entry
  ASSERT_TRUE(security_record_build_dacl(r));
  ASSERT_NE(r->dacl, nullptr);
  EXPECT_EQ(r->sd.dacl, r->dacl);
  EXPECT_EQ(r->sd.has_dacl, 1);
  // The built list is also the one the security descriptor points to; it is not a second copy.
  EXPECT_EQ(r->dacl->revision, 2u);
  ASSERT_EQ(r->dacl->count, 3u);
  const struct {
    uint8_t type;
    std::string sid;
    uint8_t flags;
  } want[] = {{0, r->owner, 0}, {0, kSidLocalSystem, 0}, {1, kSidEveryone, 3}};
  // Type 0 is an allow and type 1 a deny. The deny stays last, where it was added; the build does
  // not sort denies to the front.
  for (uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(r->dacl->aces[i].type, want[i].type) << i;
    EXPECT_EQ(r->dacl->aces[i].sid, want[i].sid) << i;
    EXPECT_EQ(r->dacl->aces[i].flags, want[i].flags) << i;
  }
  security_record_free(r);
}

TEST(SecurityRecord, RecordFromModeKeepsItsBitsAndCountsItsListAsWindowsDoes) {
  SecurityRecord* r = acl_from_mode(0640, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, 0640u);
  EXPECT_TRUE(r->mode_fixed);
  EXPECT_TRUE(r->shared_group);
  ASSERT_NE(r->dacl, nullptr);
  // Seven entries and the header at 8 bytes each are 64 bytes, and the SIDs add 100, so the size
  // below comes to 164.
  EXPECT_EQ(r->dacl->count, 7u);
  // SIDs of 2 (S-1-22-1-uid), 1, 2, 2, 2, 1 and 1 sub-authorities (8 bytes
  // and 4 a sub-authority each), and 8 bytes per entry and for the header.
  EXPECT_EQ(r->dacl->size, (16u + 12 + 16 + 16 + 16 + 12 + 12) + 8 * 8);
  security_record_free(r);

  // The group gets nothing here while the others may read, and shared_group comes out false.
  SecurityRecord* other = acl_from_mode(0604, 0);
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->mode, 0604u);
  EXPECT_FALSE(other->shared_group);
  security_record_free(other);
}

TEST(SecurityRecord, OwnerIsTheCurrentUserOnly) {
  SecurityRecord* r = security_record_new(1);
  ASSERT_NE(r, nullptr);
  // The form for a user is S-1-22-1- followed by the user id.
  const std::string mine = "S-1-22-1-" + std::to_string(plat::plat_current_user_id());
  ASSERT_NE(r->owner, nullptr);
  EXPECT_EQ(r->owner, mine);
  EXPECT_EQ(r->sd.owner, r->owner);
  // The argument given to security_record_new arrives here as the inherit flag.
  EXPECT_EQ(r->attributes.inherit, 1);
  EXPECT_EQ(r->attributes.length, 12u);
  // Picks an account that is not the current one even when the tests run as root.
  const char* someone_else = plat::plat_current_user_id() == 0 ? "nobody" : "root";
  plat::plat_set_last_error(0);
  EXPECT_FALSE(security_record_set_owner(r, someone_else, nullptr));
  EXPECT_EQ(plat::plat_last_error(), ERROR_NOT_SUPPORTED);
  // A refused change leaves the former owner in place.
  EXPECT_EQ(r->owner, mine);
  // Even the current user's own name is refused when it is qualified with another machine.
  EXPECT_FALSE(security_record_set_owner(r, plat::plat_user_name().c_str(), "another-machine"));
  EXPECT_TRUE(security_record_set_owner(r, plat::plat_user_name().c_str(), nullptr));
  EXPECT_EQ(r->owner, mine);

  // An entry for the owner added before the owner changed would no longer
  // fit a class; the owner cannot change to anyone else, so it always does.
  EXPECT_TRUE(security_record_add_account_ace(r, plat::plat_user_name().c_str(), nullptr, kAllow, ALL, 3));
  // Authority 5 with these two numbers is S-1-5-32-545, the built-in Users group. Its read right
  // gives the group class a 4 next to the owner's 7, hence 0740.
  const uint32_t users[] = {32, 545};
  EXPECT_TRUE(security_record_add_authority_ace(r, 5, users, 2, 0, kAllow, R, 3));
  EXPECT_TRUE(security_record_build_dacl(r));
  EXPECT_EQ(r->mode, 0740u);
  security_record_free(r);
}

TEST(SecurityRecord, AccountsAndAuthoritiesGiveTheirSids) {
  const std::string me = plat::plat_user_name();
  const struct {
    const char* account;
    const char* system;
    const char* sid;  // null: none, with the error
    uint32_t error;
  } cases[] = {
      {"Everyone", nullptr, kSidEveryone, 0},
      {"BUILTIN\\Administrators", nullptr, kSidAdministrators, 0},
      {"nt authority\\system", nullptr, kSidLocalSystem, 0},
      {"Authenticated Users", "", kSidAuthenticatedUsers, 0},
      {"root", nullptr, "S-1-22-1-0", 0},
      {".\\root", nullptr, "S-1-22-1-0", 0},
      {"no-such-account-here", nullptr, nullptr, ERROR_NONE_MAPPED},
      {"otherbox\\root", nullptr, nullptr, ERROR_NONE_MAPPED},
      {"root", "\\\\otherbox", nullptr, ERROR_BAD_NETPATH},
      {"", nullptr, nullptr, ERROR_NONE_MAPPED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    plat::plat_set_last_error(0);
    // A null result comes with the reason in the last error; a found SID is a heap string that the
    // caller frees.
    char* sid = sid_of_account(c.account, c.system);
    if (c.sid == nullptr) {
      EXPECT_EQ(sid, nullptr);
      EXPECT_EQ(plat::plat_last_error(), c.error);
    } else {
      ASSERT_NE(sid, nullptr);
      EXPECT_STREQ(sid, c.sid);
    }
    heap_free2(sid);
  }
  // Naming this machine as the system is accepted, unlike the foreign one in the table.
  char* mine = sid_of_account(me.c_str(), plat::plat_machine_name().c_str());
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(std::string(mine), "S-1-22-1-" + std::to_string(plat::plat_current_user_id()));
  heap_free2(mine);

  const uint32_t subs[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  char* out = nullptr;
  // The output parameter receives the same pointer that is returned, not another copy, so it is
  // freed once.
  char* sid = sid_from_authority(5, subs, 10, &out);
  ASSERT_NE(sid, nullptr);
  EXPECT_EQ(out, sid);
  EXPECT_STREQ(sid, "S-1-5-1-2-3-4-5-6-7-8");  // at most eight used
  heap_free2(sid);
  // With no sub-authorities just the revision and the authority remain; a negative count gives
  // null.
  sid = sid_from_authority(1, subs, 0, nullptr);
  EXPECT_STREQ(sid, "S-1-1");
  heap_free2(sid);
  EXPECT_EQ(sid_from_authority(5, subs, -1, nullptr), nullptr);
}

TEST(SecurityRecord, QualifiedUserNameReportsTheSizeItNeeds) {
  const std::string me = plat::plat_user_name();
  ASSERT_FALSE(me.empty());
  char buf[300];
  // The size goes in as the capacity of the buffer and comes back as the length with the
  // terminator. For a name of three letters that is 4.
  uint32_t size = sizeof buf;
  ASSERT_TRUE(user_name_qualified(buf, &size));
  EXPECT_EQ(std::string(buf), me);
  EXPECT_EQ(size, me.size() + 1);
  // The capacity now leaves no room for the terminator. The call fails, but still sets the size to
  // what is needed, so a caller can allocate and try again.
  size = static_cast<uint32_t>(me.size());  // one short
  plat::plat_set_last_error(0);
  EXPECT_FALSE(user_name_qualified(buf, &size));
  EXPECT_EQ(plat::plat_last_error(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, me.size() + 1);
  size = 0;
  // A null buffer with size 0 serves to ask for the size alone.
  EXPECT_FALSE(user_name_qualified(nullptr, &size));
  EXPECT_EQ(size, me.size() + 1);
  EXPECT_FALSE(user_name_qualified(buf, nullptr));
}

TEST(SecurityRecord, FreeingAChainFreesEveryEntry) {
  SecurityRecord* r = record_with({{"owner", kAllow, ALL}, {kSidUsers, kAllow, R}});
  SecurityEntry* chain = r->first;
  // The chain is detached before it is freed; otherwise security_record_free would reach the same
  // entries again. Both ends are cleared, so the record is left with a consistent empty list.
  r->first = r->last = nullptr;
  security_record_free_aces(chain);  // the sanitizer finds what is left
  security_record_free(r);
  // Freeing a null record is allowed.
  security_record_free(nullptr);
}

}  // namespace
}  // namespace vorn
