#include "server/server.h"

namespace chess {

std::optional<Error> Server::Start(const std::string& addr) {
  return Error{"failed to listen on " + addr + ": not built yet"};
}

std::unique_ptr<Server> NewServer() { return std::make_unique<Server>(); }

}  // namespace chess
