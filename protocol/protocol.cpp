#include "protocol/protocol.h"

namespace chess {

std::string MatchedLine(std::string_view roomID, std::string_view colour) {
  std::string s;
  s.reserve(MatchedWord.size() + roomID.size() + colour.size() + 3);
  s.append(MatchedWord).append(" ").append(roomID).append(" ").append(colour).append("\n");
  return s;
}

std::string BoardBlock(std::string_view rendered) {
  std::string s;
  s.reserve(BoardWord.size() + rendered.size() + 2);
  AppendBoardBlock(s, rendered);
  return s;
}

void AppendBoardBlock(std::string& out, std::string_view rendered) {
  out.append(BoardWord).append("\n").append(rendered).append("\n");
}

std::string ErrorLine(std::string_view message) {
  std::string s;
  s.reserve(ErrorWord.size() + message.size() + 2);
  s.append(ErrorWord).append(" ").append(message).append("\n");
  return s;
}

std::string RelayLine(std::string_view offerID, std::string_view player) {
  std::string s(RelayWord);
  s.append(" ").append(offerID).append(" ").append(player).append("\n");
  return s;
}

std::string HealthLine(bool draining, std::size_t rooms, std::size_t waiting) {
  return std::string(draining ? "DRAINING" : "OK") + " rooms=" + std::to_string(rooms) +
         " waiting=" + std::to_string(waiting) + "\n";
}

}  // namespace chess
