// chess-soak's command line.
#include <algorithm>
#include <charconv>
#include <iterator>

#include "tools/soak/soak.h"

namespace chess::soak {

// The defaults quoted here are plain text repeating the initialisers in Options, so a new default
// has to be changed in both places.
const std::string_view UsageText =
    "usage: chess-soak [options]\n"
    "  --chess PATH   the chess executable (default: next to chess-soak)\n"
    "  --seconds S    length of the storm (default 60)\n"
    "  --players N    threads playing real games (default 8)\n"
    "  --faulters N   threads opening broken connections (default 8)\n"
    "  --idle N       connections held open without a byte for the whole run (default 300)\n"
    "  --skip KIND    leave out one kind of fault: silent, flood, binary, reset, hello-close,\n"
    "                 room-close, hello-quit (may be repeated)";

std::optional<Options> ParseOptions(int argc, char** argv) {
  Options o;
  const std::string self = argv[0];
  const std::size_t slash = self.rfind('/');
  // "/opt/bin/chess-soak" gives "/opt/bin/chess"; a bare "chess-soak" has no slash and gives
  // "./chess", relative to the working directory.
  o.chess = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/chess";
  const auto number = [](std::string_view s, int& out, int lo, int hi) {
    // from_chars stops at the first character it cannot use, so "60s" parses as 60 and only the
    // comparison of end rejects it. A number out of range is still stored in out, so the caller
    // must drop the options on false.
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    // Arguments are read in pairs, name then value. This comes before the name is looked at, so an
    // unknown word in last place is reported as a missing value.
    if (i + 1 >= argc) {
      tools::PrintLine("missing value after " + std::string(arg));
      return std::nullopt;
    }
    const std::string_view value = argv[++i];
    bool ok = true;
    if (arg == "--chess") {
      o.chess = value;
    } else if (arg == "--seconds") {
      ok = number(value, o.seconds, 1, 3600);
    } else if (arg == "--players") {
      ok = number(value, o.players, 2, 256);
    } else if (arg == "--faulters") {
      ok = number(value, o.faulters, 0, 256);
    } else if (arg == "--idle") {
      ok = number(value, o.idle, 0, 20000);
    } else if (arg == "--skip") {
      ok = std::any_of(std::begin(AllFaults), std::end(AllFaults),
                       [&](Fault f) { return FaultName(f) == value; });
      // A name that failed the check is inserted too, but the options are then discarded below.
      o.skip.emplace(value);
    } else {
      tools::PrintLine("unknown option: " + std::string(arg));
      return std::nullopt;
    }
    if (!ok) {
      tools::PrintLine("bad value for " + std::string(arg) + ": " + std::string(value));
      return std::nullopt;
    }
  }
  return o;
}

}  // namespace chess::soak
