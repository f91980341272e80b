// The console's operations on the running sessions of this machine, behind
// its command-line switches and its Processes page: clearing the entries of
// sessions that died, broadcasts, terminating or snooping one session, the
// partition listing and the dump of the process-status segment.
//
// Each takes the process-status lock for this process and attaches the
// segment itself, and does nothing when the administered machine is another
// machine, the lock cannot be had or the segment cannot be attached. Only the
// listing reads the segment without the lock (it holds it only to attach),
// so a line may show an entry while its session changes it.
#pragma once

#include <cstdint>

namespace vorn {

// Whether sessions are administered: the administered machine is this one.
bool sessions_on_this_machine();

// The process-status lock and the attached segment, for one act on the
// sessions of this machine (nothing for another machine): ok() tells whether
// both were had; keep_lock false releases the lock as soon as the segment is
// attached (a listing). A segment this process has attached already is used
// as it is and left attached: a page's refresh that runs inside the modal
// loop of a command's message box must not unmap the segment under the
// command.
class SegmentHold {
 public:
  explicit SegmentHold(bool keep_lock = true);
  ~SegmentHold();
  SegmentHold(const SegmentHold&) = delete;
  SegmentHold& operator=(const SegmentHold&) = delete;
  bool ok() const { return attached_; }

 private:
  void release_lock();
  bool locked_ = false;
  bool attached_ = false;
  bool owned_ = false;
};

// Clears the entry of every marked partition (partition 0), or of the one
// given, whose process id is not 0 and whose process has ended. 1 when at
// least one was cleared, else 0.
int sessions_clear_defunct(int partition);

// Sends the broadcast (multiplexed signal with action Broadcast) to every
// partition (0), to the one given (positive) or to every one but -partition
// (negative); a partition gets it only when it is marked, its process is
// alive and its session is attached ('A').
void sessions_broadcast(int partition);

// Ask a partition's session to end, or to snoop (multiplexed signal, action
// Snoop). 0 for partition 0.
int session_terminate_partition(int partition);
int session_snoop_partition(int partition);

// The same for the first marked partition whose process id is pid and whose
// process is alive: the signal's result, 0 when none was found.
int session_terminate_pid(uint32_t pid);
int session_snoop_pid(uint32_t pid);

// The -K command with a value ("partno:sig[:action]", command_kill) for every
// partition whatever its terminal file, its answers on the standard output.
void session_kill_command(const char* value);

// Writes the listing of the partitions to the standard output: a title line
// of the shown columns, then one line per marked partition.
void partitions_print();

// Writes the whole segment, as many bytes as its size read and checked at
// attach, to the standard output unchanged.
void pstat_dump();

}  // namespace vorn
