// What the resource tests share: a module pointer that closes its module,
// and the sample program's resources as any reader of them must see them.
#pragma once

#include <memory>
#include <span>
#include <string>

#include "platform/res/plat_resource.h"

namespace vorn::plat {

// A module closed when the test is done with it.
struct ModuleCloser {
  void operator()(ResModule* m) const { plat_res_close(m); }
};
using ModulePtr = std::unique_ptr<ResModule, ModuleCloser>;

inline std::string text_of(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// The sample program's resources (tests/res_sample/res_sample.vres), as any
// reader of them must see them.
inline constexpr char kSampleMessage[] =
    "Service Svc\r\n\r\nFailed to create process /opt/app/session!\r\n\r\nError code: 5\r\n";
inline constexpr const char* kSampleInsertions[] = {"Svc", "/opt/app/session", "5"};

}  // namespace vorn::plat
