// The console's user-interface texts, looked up by string id (0 to
// kStringCount - 1). Every language shows the English texts.
#pragma once

namespace vorn {

inline constexpr int kStringCount = 227;

// String ids the command-line mode uses.
inline constexpr int kStrNotRunning = 19;
inline constexpr int kStrStarting = 20;
inline constexpr int kStrStopping = 21;
inline constexpr int kStrPaused = 22;
inline constexpr int kStrListening = 23;
inline constexpr int kStrRunning = 24;
inline constexpr int kStrNotInstalled = 35;
inline constexpr int kStrUsageCaption = 155;
inline constexpr int kStrUsageFirst = 156;  // the usage lines 156 to 173 ...
inline constexpr int kStrUsageLast = 173;
inline constexpr int kStrUsageMoreFirst = 175;  // ... and 175 to 177
inline constexpr int kStrUsageMoreLast = 177;

// The text of id, or null for an id without a text or outside the table.
// The text lives as long as the process.
const char* string_get(int id);

}  // namespace vorn
