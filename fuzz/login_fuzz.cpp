// The login dialogue's reader and login-line rules on arbitrary wire bytes:
// the bytes are the reader's pre-read input, each line read is split into a
// user name and pairs, and each pair's name is held against the default
// list of the names that reach a session.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/connhost/login/telnet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::TelnetState ts;
  ts.pre = data;
  ts.pre_count = size;
  char line[vorn::kLoginLineSize];
  // The input ends with the pre-read bytes: no channel is read.
  for (int lines = 0; lines < 4096 && ts.pre_count > 0; ++lines) {
    if (vorn::telnet_read_line(&ts, line, sizeof line, false) == 0) break;
    std::string user;
    std::vector<vorn::LoginPair> pairs;
    vorn::login_line_split(line, user, pairs);
    for (const vorn::LoginPair& p : pairs) (void)vorn::login_pair_allowed(p.name, vorn::kLoginVariablesDefault);
  }
  return 0;
}
