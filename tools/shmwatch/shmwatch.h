// shmwatch: creates the data server's shared segment and keeps it in
// existence until the data server's event is set. A named segment exists only
// while some process holds it, so this program holds it for the data server,
// which uses the segment and sets the event. shmwatch maps no view of the
// segment and writes nothing into it. Its command line is ignored.
#pragma once

#include <cstdint>

namespace vorn {

// The segment: "Global\" + this name, with "_SYSID_<id in hex>" when SYSTEMID
// is set; 32772 bytes.
inline constexpr const char* kShmwatchSegmentName = "VORN_ODBC_SHMEM";
inline constexpr uint32_t kShmwatchSegmentSize = 0x8004;
// The event: auto-reset, never with the system-id suffix.
inline constexpr const char* kShmwatchEventName = "VISERIAL_EVENT";

// shmwatch_main's failures.
inline constexpr int kShmwatchNoSegment = -1;  // the segment cannot be created
inline constexpr int kShmwatchNoEvent = 1;     // the event cannot be created or waited for

// Creates (or opens) the segment, then waits for the event without a time
// limit. Returns 0 after the event was set, kShmwatchNoSegment or
// kShmwatchNoEvent (at once) when the segment or the event cannot be made
// (also when its object file is damaged), with one line on the standard
// error saying why. Every handle is closed on return, so the segment goes
// when its last holder does.
int shmwatch_main();

// The event half of shmwatch_main on its own: creates the event and waits
// for it. Returns the wait's result (WAIT_OBJECT_0 after a set), or
// WAIT_FAILED when the event cannot be created; a failure is said on the
// standard error.
uint32_t shmwatch_wait_event();

// Whether the event's name takes the "Global\" prefix: on Windows NT 5.0 and
// later as the platform reports its version (os_version_at_least). The
// segment keeps its prefix in every case.
bool shmwatch_event_global();

}  // namespace vorn
