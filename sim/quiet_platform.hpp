// The inner platform of unattended simulated runs (the evaluation, the
// closed-loop test): no windows, no sound, no keys, the console kept in
// memory. The SimPlatform in front of it supplies the camera and the clock.
#pragma once

#include "platform/quiet_platform.hpp"

namespace sim {

using QuietPlatform = platform::QuietPlatform;

}  // namespace sim
