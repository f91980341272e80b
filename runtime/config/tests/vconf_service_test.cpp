/*
 * Tests how services described in a vconf XML document are found, built, matched to users and
 * clients, and applied to an environment. Documents are parsed from strings, with included files
 * written below a temporary root, and the outcome is read from the returned records and from
 * environment variables. Patterns for users and clients carry their own variables, so the value
 * left in VS_USER or VS_CLIENT tells which entry was applied. Host lookups go to a resolver
 * installed by the fixture, which makes the results independent of the network. Service records
 * are owned through a smart pointer that releases the whole result.
 */
#include "runtime/config/vconf_service.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/net/plat_resolve.h"
#include "runtime/base/text.h"
#include "runtime/config/tests/xml_tree_util.h"
#include "runtime/config/vconf.h"
#include "runtime/files/options.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::Tree;
// Lets unique_ptr release records through the library's own function. Holding the head of a list
// is enough, so entries found inside it, as by vconf_service_match, must not be wrapped a second
// time.
struct ServicesFree {
  void operator()(VconfService* s) const { vconf_free_services(s); }
};
using Services = std::unique_ptr<VconfService, ServicesFree>;

Tree parse(const std::string& text) { return test::parse_document(text); }
std::string env(const char* name) { return test::env_or_unset(name); }

// Joins the names in list order, so one string comparison covers content, order and count.
std::string names(const NameEntry* list) {
  std::string out;
  for (; list != nullptr; list = list->next) out += std::string(list->name) + ";";
  return out;
}

// Builds the client as a socket address: family at the start, the IPv4 address in bytes 4 to 7 and
// a length of 16, the size of an IPv4 socket address. The port bytes stay zero.
ClientAddress ipv4_client(const char* dotted, const char* host) {
  ClientAddress c{};
  c.address[0] = 2;  // AF_INET, host order
  const uint32_t a = plat::plat_inet_addr(dotted);
  std::memcpy(c.address + 4, &a, 4);
  c.address_length = 16;
  c.host_name = host;
  return c;
}

// The name service of the tests: what each host name resolves to.
bool test_resolver(const std::string& name, std::vector<uint32_t>& out) {
  // The comparison is exact, hence the two spellings of the good host. Any name not listed, such
  // as ghost.example.com, gives an empty result and false.
  if (name == "good.example.com" || name == "GOOD.example.com") out.push_back(plat::plat_inet_addr("10.1.2.3"));
  if (name == "liar.example.com") out.push_back(plat::plat_inet_addr("10.9.9.9"));
  return !out.empty();
}

class VconfServiceTest : public ::testing::Test {
 protected:
  // The resolver is shared by the whole process, so the previous one is kept and put back in
  // TearDown.
  void SetUp() override { old_resolver_ = plat::plat_set_host_resolver(test_resolver); }
  void TearDown() override { plat::plat_set_host_resolver(old_resolver_); }
  void put(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_.file(rel)).parent_path());
    ASSERT_TRUE(test::write_file(root_.file(rel), text));
  }
  plat::HostResolver old_resolver_ = nullptr;
  test::TempDir root_{true};
  // Unset at the start, so a value seen later can only come from an applied entry.
  EnvVar u_{"VS_USER", nullptr}, c_{"VS_CLIENT", nullptr};
};

TEST_F(VconfServiceTest, UserPatterns) {
  // This file is reached through the include element at the end of the user list, which is why
  // inc* comes last in the collected names.
  put("inc/users.xml",
      "<vconf><validusers><validuser><name>inc*</name><environment><variable><name>VS_USER</name>"
      "<value>from-include</value></variable></environment></validuser></validusers></vconf>");
  const std::string doc_text =
      "<vconf><services><service><name>s</name><validusers>"
      "<validuser><name>bob</name><environment><variable><name>VS_USER</name><value>bob</value></variable>"
      "</environment></validuser>"
      "<validuser><environment/><name>skipped</name></validuser>"
      "<validuser><name>a*</name><environment><variable><name>VS_USER</name><value>a-star</value></variable>"
      "</environment></validuser>"
      "<validuser><name>ALICE</name><environment><variable><name>VS_USER</name><value>second</value></variable>"
      "</environment></validuser>"
      "<include>/inc/users.xml</include>"
      "</validusers></service></services></vconf>";
  struct Case {
    const char* user;
    const char* applied;
  };
  const Case cases[] = {
      {"alice", "a-star"},        // a* and ALICE match (case-blind): the first one wins
      {"bob", "bob"},             //
      {"BOB", "bob"},             //
      {"carol", "<unset>"},       //
      {"skipped", "<unset>"},     // an entry whose first child is not its name is not collected
      {"incy", "from-include"},   // names of an include take part
      {nullptr, "<unset>"},       // no user: nothing is applied
  };
  Tree doc = parse(doc_text);
  XmlNode* service = xml_child(xml_child(xml_child(doc.get(), "vconf"), "services"), "service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user != nullptr ? c.user : "(none)");
    // A null value removes the variable; 7 is the length of its name. Without this the value of
    // the previous case would remain, and carol would appear to get bob's.
    env_put("VS_USER", 7, nullptr, 0);
    NameEntry* list = nullptr;
    EXPECT_EQ(vconf_read_name_list(doc.get(), service, "validusers", "validuser", &list, c.user, 1, nullptr, nullptr,
                                   1),
              0u);
    // The list holds the collected names whoever the user is; the user decides only which
    // environment gets applied.
    EXPECT_EQ(names(list), "bob;a*;ALICE;inc*;");
    EXPECT_EQ(env("VS_USER"), c.applied);
    vconf_free_name_list(list);
  }
}

TEST_F(VconfServiceTest, ClientPatterns) {
  const std::string doc_text =
      "<vconf><services><service><name>s</name><validclients>"
      "<validclient><name>*.example.com</name><environment><variable><name>VS_CLIENT</name><value>by-name</value>"
      "</variable></environment></validclient>"
      "<validclient><name>192.168.1/24</name><environment><variable><name>VS_CLIENT</name><value>lan</value>"
      "</variable></environment></validclient>"
      "<validclient><name>10/8</name><environment><variable><name>VS_CLIENT</name><value>ten</value>"
      "</variable></environment></validclient>"
      "<validclient><name>10.0.0.0/32</name><environment><variable><name>VS_CLIENT</name><value>host32</value>"
      "</variable></environment></validclient>"
      "</validclients></service></services></vconf>";
  struct Case {
    const char* label;
    const char* address;
    const char* host;
    const char* applied;
  };
  const Case cases[] = {
      {"name that resolves back to the address", "10.1.2.3", "good.example.com", "by-name"},
      {"name compared case-blind", "10.1.2.3", "GOOD.example.com", "by-name"},
      {"name that resolves elsewhere falls to the address rules", "10.1.2.3", "liar.example.com", "ten"},
      {"name that does not resolve", "172.16.0.1", "ghost.example.com", "<unset>"},
      {"lying name, address outside every network", "172.16.0.1", "good.example.com", "<unset>"},
      {"network 192.168.1/24", "192.168.1.77", nullptr, "lan"},
      {"outside 192.168.1/24", "192.168.2.1", nullptr, "<unset>"},
      {"network 10/8", "10.20.30.40", "unknown", "ten"},
      {"a /32 matches nothing, 10/8 does", "10.0.0.0", nullptr, "ten"},
  };
  Tree doc = parse(doc_text);
  XmlNode* service = xml_child(xml_child(xml_child(doc.get(), "vconf"), "services"), "service");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The variable is cleared for the same reason as in the user test; 9 is the length of
    // VS_CLIENT.
    env_put("VS_CLIENT", 9, nullptr, 0);
    ClientAddress client = ipv4_client(c.address, c.host);
    NameEntry* list = nullptr;
    vconf_read_client_list(doc.get(), service, &list, &client, 1, nullptr, nullptr, 1);
    EXPECT_EQ(names(list), "*.example.com;192.168.1/24;10/8;10.0.0.0/32;");
    EXPECT_EQ(env("VS_CLIENT"), c.applied);
    vconf_free_name_list(list);
  }
  // Only IPv4 addresses take part.
  ClientAddress v6 = ipv4_client("10.1.2.3", "good.example.com");
  // Only family and length change. The address bytes and the host name would still match, so the
  // refusals below come from the address kind alone.
  v6.address[0] = 10;
  v6.address_length = 28;
  EXPECT_FALSE(vconf_client_matches(&v6, "*.example.com"));
  EXPECT_EQ(vconf_addr_match(&v6, "10/8"), 0);
}

TEST_F(VconfServiceTest, FindBuildAndPolicy) {
  EnvVar logname("LOGNAME", "alice");
  Tree doc = parse(
      "<vconf><services>"
      "<service><name>notype</name><description>d</description></service>"
      "<service><name>web*</name><type>web</type><description>Web</description><permissions>p</permissions>"
      "<catalog>cat</catalog><global_id>42</global_id><vorntype>NF7</vorntype>"
      "<vsad><image>img</image><hosts>h</hosts></vsad>"
      "<environment><variable><name>permissions</name><value>from-env</value></variable></environment>"
      "<client_policy><brokered>1</brokered><broker><conntimeout units='min'>5</conntimeout></broker>"
      "<ssl><encrypt odbc='1'>allow none</encrypt><cert>c.pem</cert></ssl>"
      "<challenge_response>1</challenge_response><challenge_response_reset_form_url>r</challenge_response_reset_form_url>"
      "<redirect href='http://x/'/></client_policy>"
      "</service></services></vconf>");
  VconfService* raw = nullptr;
  // The last argument selects a case-blind search: WEB7 does not fit web* with 0 but does with 1.
  EXPECT_EQ(vconf_find_service(doc.get(), "WEB7", &raw, nullptr, 0), kVconfNoService);
  EXPECT_EQ(vconf_find_service(doc.get(), "WEB7", &raw, nullptr, 1), 0u);
  Services web(raw);
  // The record takes the name that was asked for, not the pattern web* from the document.
  EXPECT_STREQ(web->name, "WEB7");
  EXPECT_STREQ(web->type, "web");
  // A variable called permissions in the service's environment overrides the permissions element.
  EXPECT_STREQ(web->permissions, "from-env");
  EXPECT_STREQ(web->catalogue, "cat");
  EXPECT_EQ(web->global_id, 42);
  EXPECT_EQ(web->program_type, 10);
  ASSERT_NE(web->vsad, nullptr);
  EXPECT_STREQ(web->vsad->hosts, "h");
  EXPECT_EQ(web->vsad->brokerhost, nullptr);
  ClientPolicy* p = web->client_policy;
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->brokered, 1u);
  // Five minutes are stored as 300 seconds.
  EXPECT_EQ(p->broker_timeout, 300);
  EXPECT_EQ(p->encrypt, 1);
  EXPECT_EQ(p->odbc, 1u);
  EXPECT_STREQ(p->cert, "c.pem");
  EXPECT_EQ(p->challenge_response, 1u);
  EXPECT_STREQ(p->reset_url, "r");
  EXPECT_EQ(p->update_url, nullptr);
  EXPECT_STREQ(p->redirect, "http://x/");

  // A service without a type yields an error status but is still returned with what could be read,
  // so the caller has to free it even then.
  EXPECT_EQ(vconf_find_service(doc.get(), "notype", &raw, nullptr, 0), kXmlNotFound);
  Services notype(raw);
  ASSERT_NE(notype, nullptr);
  EXPECT_STREQ(notype->description, "d");

  VconfService* all = nullptr;
  // The status says that zzz was not found, yet the list is filled in and can be searched
  // afterwards.
  EXPECT_EQ(vconf_services_for_client(doc.get(), &all, "zzz", nullptr, nullptr), kVconfSoughtNotFound);
  Services list(all);
  VconfService* m = vconf_service_match("web12", all);
  ASSERT_NE(m, nullptr);
  // A match from a list keeps the pattern in name and puts the requested name in matched_name,
  // unlike the single lookup above.
  EXPECT_STREQ(m->matched_name, "web12");
  EXPECT_STREQ(m->name, "web*");
}

TEST_F(VconfServiceTest, AGlobalIdBeyondThe32BitRangeIsLeftUnset) {
  // Zero stands for unset here. Leading blanks and trailing text are tolerated (42x gives 42),
  // whereas a number outside the 32-bit range is dropped, not cut: 4294967338 is 2^32 + 42 and
  // must not turn into 42.
  const struct {
    const char* text;
    int32_t want;
  } cases[] = {
      {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"2147483648", 0},
      {"4294967338", 0},  // 42 after a 32-bit wrap
      {"-2147483649", 0}, {" 42", 42}, {"42x", 42}, {"x", 0}, {"1234567890123456", 0},  // 16 characters: ignored
  };
  for (const auto& c : cases) {
    Tree doc = parse(std::string("<vconf><services><service><name>s</name><type>t</type><global_id>") + c.text +
                     "</global_id></service></services></vconf>");
    VconfService* raw = nullptr;
    // The status is ignored because only the stored number matters; the assertion below makes sure
    // that a record came back.
    vconf_find_service(doc.get(), "s", &raw, nullptr, 1);
    Services s(raw);
    ASSERT_NE(s, nullptr) << c.text;
    EXPECT_EQ(s->global_id, c.want) << c.text;
  }
}

TEST_F(VconfServiceTest, ATimeoutTheSecondCountCannotHoldIsNone) {
  // The limit applies to the result in seconds, not to the number as written. 35791394 minutes are
  // 2147483640 seconds and still fit, while one minute more exceeds 2147483647. In hours, 1193047
  // makes 4294969200 seconds, which in 32 bits would wrap to a mere 1904. Unlike global_id, text
  // after the digits spoils the value, so 10s gives 0.
  const struct {
    const char* units;  // null: no units attribute (hours)
    const char* text;
    int32_t want;
  } cases[] = {
      {"sec", "2147483647", 2147483647},
      {"sec", "2147483648", 0},
      {"min", "35791394", 2147483640},
      {"min", "35791395", 0},  // 2147483700 seconds
      {nullptr, "596523", 2147482800},
      {nullptr, "596524", 0},  // 2147486400 seconds
      {nullptr, "1193047", 0},  // wraps to a short time in 32 bits
      {nullptr, "4294967296", 0},
      {"min", "-1", 0},
      {"sec", "10s", 0},
  };
  for (const auto& c : cases) {
    const std::string units = c.units != nullptr ? std::string(" units='") + c.units + "'" : "";
    Tree doc = parse("<r><a><conntimeout" + units + ">" + c.text + "</conntimeout></a></r>");
    EXPECT_EQ(vconf_conntimeout(xml_child(doc->first_child, "a")), c.want) << c.text << " " << units;
  }
}

TEST_F(VconfServiceTest, TimeoutsAndEncryptionNames) {
  Tree doc = parse(
      "<r><a><conntimeout units='min'>5</conntimeout></a><b><conntimeout>5</conntimeout></b>"
      "<c><conntimeout units='sec'>5</conntimeout></c><d/></r>");
  XmlNode* r = doc->first_child;
  EXPECT_EQ(vconf_conntimeout(xml_child(r, "a")), 300);
  // With no units attribute the number counts hours: 5 * 3600 = 18000.
  EXPECT_EQ(vconf_conntimeout(xml_child(r, "b")), 18000);
  EXPECT_EQ(vconf_conntimeout(xml_child(r, "c")), 5);
  // Element d holds no conntimeout, and the absence reads as 0.
  EXPECT_EQ(vconf_conntimeout(xml_child(r, "d")), 0);
  EXPECT_EQ(vconf_encrypt_level("allow none"), 1);
  EXPECT_EQ(vconf_encrypt_level("session"), 3);
  // Level names are compared with case, and an unknown name gives 0, which none of the known names
  // here gives.
  EXPECT_EQ(vconf_encrypt_level("Session"), 0);
  EXPECT_STREQ(vconf_encrypt_name(2), "authentication");
  // Lookup by id and by position return the same table entry, which shows that an id is not an
  // index: id 12 sits at position 4.
  EXPECT_EQ(program_type_by_id(12), program_type_at(4));
  // Program type names are case-sensitive as well; the next test uses PDB in capitals
  // successfully.
  EXPECT_EQ(program_type_by_name("pdb"), nullptr);
}

TEST_F(VconfServiceTest, ApplyingAServiceSetsItsVariables) {
  // Applying a service writes to the process environment, so the variables it may touch are unset
  // beforehand.
  EnvVar service("SERVICE", nullptr), id("SERVICE_ID", nullptr), gid("GLOBAL_ID", nullptr);
  EnvVar vt("VMAKE_VORNTYPE", nullptr), ext("VORN_LIBEXT", nullptr), b7("VORNBUILD7", nullptr);
  EnvVar own("VS_USER", nullptr);
  Tree doc = parse(
      "<vconf><services><service><name>web*</name><type>t</type><global_id>7</global_id><vorntype>PDB</vorntype>"
      "<environment><variable><name>VS_USER</name><value>${SERVICE}-${SERVICE_ID}</value></variable></environment>"
      "</service><service><name>bad</name><type>t</type><vorntype>XX</vorntype></service></services></vconf>");
  VconfService* raw = nullptr;
  // With no name sought and no client given, the call succeeds and returns the services as a list,
  // including the one whose vorntype turns out to be invalid later.
  ASSERT_EQ(vconf_services_for_client(doc.get(), &raw, nullptr, nullptr, nullptr), 0u);
  Services list(raw);
  VconfService* web = vconf_service_match("web12", raw);
  ASSERT_NE(web, nullptr);
  ConfigReport report{};
  EXPECT_EQ(vconf_apply_service(doc.get(), web, &report), 0u);
  EXPECT_EQ(env("SERVICE"), "web12");
  // SERVICE_ID is the part of the name that the star stood for: web12 against web* leaves 12.
  EXPECT_EQ(env("SERVICE_ID"), "12");
  EXPECT_EQ(env("GLOBAL_ID"), "7");
  EXPECT_EQ(env("VMAKE_VORNTYPE"), "PDB");
  EXPECT_EQ(env("VORN_LIBEXT"), ".v7pdb");
  EXPECT_EQ(env("VORNBUILD7"), "1");
  // The service's own variable refers to SERVICE and SERVICE_ID, so both have to be set before its
  // environment is expanded.
  EXPECT_EQ(env("VS_USER"), "web12-12");

  VconfService* bad = vconf_service_match("bad", raw);
  // An unknown vorntype is reported when the service is applied, not when the list is built.
  EXPECT_EQ(vconf_apply_service(doc.get(), bad, &report), kVconfBadVorntype);
  EXPECT_STREQ(report.message, "Invalid vorntype 'XX'");
  // The star may match nothing, and the id is then an empty string.
  EXPECT_STREQ(vconf_set_service_id("web", "web*"), "");
}

TEST_F(VconfServiceTest, PrivateEnvironmentKeepsTheProcessEnvironmentApart) {
  EnvVar vorndir("VORNDIR", "/opt/vorn");
  EnvVar own("VS_USER", "process");
  Tree doc = parse(
      "<vconf><general><environment><variable><name>VS_USER</name><value>general</value></variable>"
      "</environment></general><services><service><name>other</name><type>t</type><environment>"
      "<variable><name>VORNDIR</name><value>/elsewhere</value></variable>"
      "<variable><name>VS_CLIENT</name><value>${VS_USER}+svc</value></variable>"
      "</environment></service></services></vconf>");
  VconfService* raw = nullptr;
  ASSERT_EQ(vconf_find_service(doc.get(), "other", &raw, nullptr, 0), 0u);
  Services svc(raw);
  // Setter and lookup are swapped as a pair: the first stores variables with the service, the
  // second reads them there when ${...} is expanded. Both are process-wide and are put back before
  // the test ends.
  VconfEnvSetter old_setter = vconf_set_env_setter(vconf_service_setter);
  ExpandLookup old_lookup = set_expand_lookup(vconf_service_lookup);
  char scratch[16];
  size_t size = sizeof scratch;
  const char* v = vconf_service_lookup(doc.get(), "VS_CLIENT", svc.get(), scratch, &size);
  ASSERT_NE(v, nullptr);
  // VS_USER comes from the general section of the document, not from the process, whose value is
  // "process".
  EXPECT_STREQ(v, "general+svc");
  // VORNDIR is an exception: the value of the process wins over the /elsewhere given by the
  // service.
  EXPECT_STREQ(vconf_service_lookup(doc.get(), "VORNDIR", svc.get(), scratch, &size), "/opt/vorn");
  EXPECT_STREQ(vconf_service_lookup(doc.get(), "SERVICE", svc.get(), scratch, &size), "other");
  // PATH is set nowhere in the document, and the lookup does not fall through to the process
  // environment for it.
  EXPECT_EQ(vconf_service_lookup(doc.get(), "PATH", svc.get(), scratch, &size), nullptr);
  set_expand_lookup(old_lookup);
  vconf_set_env_setter(old_setter);
  // The process environment must look as it did before the lookups, even for names that the
  // document sets.
  EXPECT_EQ(env("VS_USER"), "process");
  EXPECT_EQ(env("VS_CLIENT"), "<unset>");
  EXPECT_EQ(env("VORNDIR"), "/opt/vorn");
}

TEST_F(VconfServiceTest, ServiceSetterReplacesGrowsAndReachesTheProcessForTheCurrentService) {
  EnvVar own("VS_USER", nullptr);
  Tree doc = parse("<vconf><services><service><name>cur*</name><type>t</type></service></services></vconf>");
  VconfService* raw = nullptr;
  ASSERT_EQ(vconf_find_service(doc.get(), "cur1", &raw, nullptr, 0), 0u);
  Services svc(raw);
  // Enough entries to make the array grow; V3 is then set again to show that an existing name is
  // replaced in its place and not appended.
  for (int i = 0; i < 25; ++i) vconf_service_setter(("V" + std::to_string(i) + "=x").c_str(), svc.get(), nullptr);
  vconf_service_setter("V3=y", svc.get(), nullptr);
  EXPECT_EQ(svc->environment_count, 25);
  // The array ends with a null pointer, so 25 entries need room for at least 26.
  EXPECT_GE(svc->environment_capacity, 26);
  EXPECT_EQ(svc->environment[25], nullptr);
  EXPECT_STREQ(svc->environment[3], "V3=y");
  EXPECT_EQ(env("VS_USER"), "<unset>");

  char current_text[] = "cur1";
  char* current = current_text;
  // The library is given the address of the pointer, not the text, so it has to be reset to null
  // before the local variable goes away.
  vconf_set_current_service(&current);
  EXPECT_EQ(vconf_service_is_current(svc.get()), 1);
  // For the service marked as current, the setter also writes to the process environment.
  vconf_service_setter("VS_USER=now", svc.get(), nullptr);
  EXPECT_EQ(env("VS_USER"), "now");
  vconf_service_env_free(svc.get());
  // Clears the reference to the local pointer, which would otherwise dangle after the test.
  vconf_set_current_service(nullptr);
  EXPECT_EQ(svc->environment_count, 0);
}

TEST_F(VconfServiceTest, SoapServicesShareTheirIncludedDocument) {
  put("inc/soap.xml",
      "<vconf><soap><soapservice auth='TRUE'><url>/a</url><start>sa</start><user>u</user></soapservice>"
      "<soapservice><url>/b</url><start>sb</start><environment/></soapservice></soap></vconf>");
  // The entry without a start element is left out, and a missing file under try_include is no
  // error, so the call below still returns 0.
  Tree doc = parse(
      "<vconf><services><service><name>s</name><type>t</type><soap>"
      "<soapservice><url>/main</url><start>m</start></soapservice>"
      "<soapservice><url>/nostart</url></soapservice>"
      "<include>/inc/soap.xml</include>"
      "<try_include>/inc/missing.xml</try_include>"
      "</soap></service></services></vconf>");
  VconfService* raw = nullptr;
  ASSERT_EQ(vconf_find_service(doc.get(), "s", &raw, nullptr, 0), 0u);
  Services svc(raw);
  // The list is stored in the service record itself, so it is released together with svc.
  EXPECT_EQ(vconf_soap_services(doc.get(), svc.get(), &svc->soap_services, nullptr), 0u);
  std::string seen;
  for (SoapService* s = svc->soap_services; s != nullptr; s = s->next)
    seen += std::string(s->url) + (s->auth ? "+auth" : "") + (s->owner != nullptr ? "@inc" : "") +
            (s->environment != nullptr ? "+env" : "") + ";";
  EXPECT_EQ(seen, "/main;/a+auth@inc;/b@inc+env;");
  // Freeing the list frees the included document once (the sanitizer
  // catches a second free).
}

}  // namespace
}  // namespace vorn
