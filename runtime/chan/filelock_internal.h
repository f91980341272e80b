// Between the two halves of the file-lock module: the lock calls
// (filelock.cpp, channel side) and the file-lock event (filelock_event.cpp,
// kernel-object side), kept in separate files because the platform's file
// and kernel-object headers cannot meet in one translation unit.
#pragma once

namespace vorn::filelock_detail {

// Opens or creates the event when the process does not hold it yet.
void event_ensure();
// Sets (on) or resets the event when the process holds it; the thread's last
// error is left as it was.
void event_signal(bool on);

}  // namespace vorn::filelock_detail
