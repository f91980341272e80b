// Cleaning the event sources of services that are gone: an event source of
// ours (its key's default value "Wendmoor Event Source") whose name is
// neither a service provider nor a configured service is deleted, in mode 1
// only when no record of the "Wendmoor Service" log names it as its source.
#pragma once

#include <string>
#include <vector>

namespace vorn {

// The name of the log whose records keep an event source (mode 1).
inline constexpr char kServiceEventLog[] = "Wendmoor Service";

// Collects the candidates under the administered root and prunes them: 1
// unless the providers or services could not be listed whole.
int event_sources_clear_redundant(int mode);
// Mode 1 drops from candidates every name a record of the log has as its
// source (reading the log newest first) and answers 0, deleting nothing,
// when the log cannot be read; mode 0 reads no log. Then deletes the
// remaining candidates' keys with their subkeys. 1 on success; 0 for
// another mode or a failure.
int event_sources_prune(std::vector<std::string>& candidates, int mode);

}  // namespace vorn
