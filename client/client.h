// The console client for the multiplayer server. (Being built.)
#pragma once

#include <string>

namespace chess {

// Connects to the server at `addr` and plays one network game at the console.
// Ends the process with status 1 when it cannot connect.
void PlayMultiplayer(const std::string& addr);

}  // namespace chess
