/*
 * Builds the protocol's lines and blocks as strings ending in a newline, and parses the relay line
 * back into its parts. The builders insert their arguments unchanged, so a space inside an offer
 * ID or player name would shift the words ParseRelayLine finds.
 */
#include "protocol/protocol.h"

#include <algorithm>
#include <charconv>

namespace chess {

std::string MatchedLine(std::string_view roomID, std::string_view colour) {
  std::string s;
  // The 3 covers two spaces and the newline.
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
  // After a rendered text that ends in a newline, the one added here forms the empty line at which
  // BlockLines::Add closes the block.
  out.append(BoardWord).append("\n").append(rendered).append("\n");
}

std::string ErrorLine(std::string_view message) {
  std::string s;
  s.reserve(ErrorWord.size() + message.size() + 2);
  s.append(ErrorWord).append(" ").append(message).append("\n");
  return s;
}

std::string RelayLine(std::string_view offerID, std::string_view player,
                      std::optional<std::size_t> roomsHere) {
  std::string s(RelayWord);
  s.append(" ").append(offerID).append(" ").append(player);
  if (roomsHere) s.append(" ").append(std::to_string(*roomsHere));
  s.append("\n");
  return s;
}

std::optional<RelayRequest> ParseRelayLine(std::string_view line) {
  std::string_view rest = line;
  // Takes the next word off `rest`, or an empty one when nothing is left; the min turns a failed
  // find into the end of the text.
  const auto word = [&rest] {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t end = std::min(rest.find(' '), rest.size());
    const std::string_view w = rest.substr(0, end);
    rest.remove_prefix(end);
    return w;
  };
  if (word() != RelayWord) return std::nullopt;
  // Braces evaluate from left to right, so the offer ID is surely taken before the player. Both
  // are cut from `line` without checking yet.
  RelayRequest r{word(), word(), std::nullopt};
  const std::string_view rooms = word();
  if (r.OfferID.empty() || r.Player.empty() || !TrimSpace(rest).empty()) return std::nullopt;
  if (!rooms.empty()) {
    std::size_t n = 0;
    const auto [end, err] = std::from_chars(rooms.data(), rooms.data() + rooms.size(), n);
    // The whole word must be a number that fits: "3x" stops early, and "-1" is no unsigned number.
    if (err != std::errc() || end != rooms.data() + rooms.size()) return std::nullopt;
    r.Rooms = n;
  }
  return r;
}

std::string HealthLine(bool draining, std::size_t rooms, std::size_t waiting) {
  return std::string(draining ? "DRAINING" : "OK") + " rooms=" + std::to_string(rooms) +
         " waiting=" + std::to_string(waiting) + "\n";
}

}  // namespace chess
