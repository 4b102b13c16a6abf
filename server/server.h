// The multiplayer server. (Being built: this is the entry point main uses.)
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "board/board.h"
#include "game/game.h"
#include "server/protocol.h"

namespace chess {

struct Server {
  // Serves on `addr` until the operator quits or standard input ends. Returns
  // an error only when the address cannot be listened on. When it returns, no
  // server thread runs any more.
  std::optional<Error> Start(const std::string& addr);
};

std::unique_ptr<Server> NewServer();

}  // namespace chess
