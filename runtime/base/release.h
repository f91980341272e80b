// The release this build reports: one text for the programs' usage lines and
// the event log's build insertion, so they never disagree.
#pragma once

namespace vorn {

// The release version text, "major.minor.patch.build".
inline constexpr const char* kReleaseVersion = "07.12.03.14250";

}  // namespace vorn
