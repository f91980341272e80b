// Inside the platform layer only: what every program the layer starts
// through posix_spawn begins with.
#pragma once

#include <spawn.h>

namespace vorn::plat {

// Sets attr (initialised by the caller) so that the started program begins
// with the default handling of every signal and an empty signal mask.
void spawn_attr_clean_signals(posix_spawnattr_t* attr);

}  // namespace vorn::plat
