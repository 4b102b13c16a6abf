// chess-load's command line and the server's address.
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "protocol/address.h"
#include "tools/load/load.h"

namespace chess::load {

// Printed by main after any command-line error. ParseOptions does not read this text, so an option
// or limit changed there has to be changed here by hand, and the defaults quoted here must match
// those a fresh Options starts with.
const std::string_view UsageText =
    "usage: chess-load HOST:PORT [options]\n"
    "  --rooms N        rooms to play, 2 x N connections (default 100)\n"
    "  --moves M        moves (plies) per room (default 100)\n"
    "  --rate R         moves per second per room (default: flat out)\n"
    "  --lobby N        open N connections that never send HELLO, instead of rooms\n"
    "  --hold S         keep every room or lobby connection idle S seconds first\n"
    "  --pid PID        report the server's resident memory (VmRSS) around the hold\n"
    "  --threads T      threads of the tool (default 4)\n"
    "  --src K          spread source addresses over 127.0.0.1 .. 127.0.0.K\n"
    "  --dst K          spread destinations over K addresses from HOST up (the\n"
    "                   server must listen on all of them, e.g. 0.0.0.0:PORT)\n"
    "  --inflight N     connection set-ups in flight at once (default 256)\n"
    "  --spin           the tool's threads poll instead of sleeping, so that a\n"
    "                   server on this machine need not wake them at each write\n"
    "  --timeout S      limit for setting up, and again for playing (default 120)\n"
    "  --flood K        K of the rooms flood the server: before each of its moves\n"
    "                   White sends junk lines and reads their refusals; the\n"
    "                   latency figures are those of the other rooms\n"
    "  --flood-lines L  junk lines before each flooding move (default 1000)\n"
    "  --room-threads T the server's room threads, which it deals rooms to in\n"
    "                   turn (rooms 1, 1 + T, ... share one): the flooding rooms\n"
    "                   are then all on the first, and the latency of the rooms\n"
    "                   beside them is given apart (few set-ups in flight,\n"
    "                   --inflight 1, keep the server's order the tool's)";

// Takes the whole text or nothing: "12x", "", " 5" and a number past 64 bits all give nullopt. A
// minus sign is accepted, so callers check the range themselves, and "007" reads as 7, which is
// why parseMatched rebuilds the line to compare it.
std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

namespace {

// Also reads --rate, so the value is not always a time.
std::optional<double> parseSeconds(std::string_view s) {
  // from_chars for double is not in every standard library we build with.
  std::string text(s);
  // strtod needs a terminated string, which a string_view does not promise; the copy above
  // supplies it.
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // Empty text needs its own test, since strtod then stops at the end of the text and returns 0.
  // strtod also reads "inf" and "nan", and turns an overflow into infinity; isfinite refuses
  // these.
  if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(v) || v < 0) {
    return std::nullopt;
  }
  return v;
}

}  // namespace

// Stops at the first error. A repeated option overwrites the earlier value, and checks that
// involve two options wait until after the loop, so their order on the command line does not
// matter.
Expected<Options> ParseOptions(int argc, char** argv) {
  Options o;
  auto fail = [](std::string msg) { return Expected<Options>{{}, Error{std::move(msg)}}; };
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (!arg.starts_with("--")) {
      if (!o.address.empty()) return fail("more than one address: " + std::string(arg));
      o.address = arg;
      continue;
    }
    // Handled before the value is split off, or it would swallow the next argument. "--spin=1"
    // does not match here and ends as an unknown option.
    if (arg == "--spin") {
      o.spin = true;
      continue;
    }
    // Accepts "--rooms=5" and "--rooms 5" alike. In the second form the next argument is taken
    // whatever it looks like, so "--rooms --spin" is reported as a bad value for --rooms.
    std::string_view name = arg, value;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else {
      if (i + 1 >= argc) return fail("missing value for " + std::string(arg));
      value = argv[++i];
    }
    struct IntOption {
      std::string_view name;
      std::int64_t* field;
      std::int64_t min, max;
    };
    // Both bounds are inclusive. A null field marks --pid, which is stored through a cast to long
    // below instead of through an int64 pointer.
    const std::array<IntOption, 11> ints = {{
        {"--rooms", &o.rooms, 1, 1'000'000},
        {"--moves", &o.moves, 0, 100'000},
        {"--lobby", &o.lobby, 1, 1'000'000},
        {"--threads", &o.threads, 1, 256},
        {"--src", &o.srcAddrs, 1, 254},
        {"--dst", &o.dstAddrs, 1, 254},
        {"--inflight", &o.inflight, 1, 100'000},
        {"--pid", nullptr, 1, 1 << 30},
        {"--flood", &o.flood, 1, 1'000'000},
        {"--flood-lines", &o.floodLines, 1, 1'000'000},
        {"--room-threads", &o.roomThreads, 1, 1024},
    }};
    bool known = false;
    for (const IntOption& opt : ints) {
      if (name != opt.name) continue;
      known = true;
      auto v = ParseInt(value);
      if (!v || *v < opt.min || *v > opt.max) {
        return fail("bad value for " + std::string(name) + ": " + std::string(value) + " (want " +
                    std::to_string(opt.min) + ".." + std::to_string(opt.max) + ")");
      }
      if (opt.field) {
        *opt.field = *v;
      } else {
        o.pid = static_cast<long>(*v);
      }
    }
    // A hold of 0 is fine, but pacedAt divides by the rate, so 0 is refused there; running flat
    // out is asked for by leaving --rate out.
    if (name == "--rate" || name == "--hold" || name == "--timeout") {
      known = true;
      auto v = parseSeconds(value);
      if (!v || (name == "--rate" && *v <= 0) || (name == "--timeout" && *v <= 0)) {
        return fail("bad value for " + std::string(name) + ": " + std::string(value));
      }
      (name == "--rate" ? o.rate : name == "--hold" ? o.hold : o.timeout) = *v;
    }
    if (!known) return fail("unknown option: " + std::string(name));
  }
  if (o.address.empty()) return fail("no server address given");
  if (o.flood > o.rooms) return fail("more flooding rooms than rooms: " + std::to_string(o.flood));
  return {o, std::nullopt};
}

// Room numbers are the server's and count from 1. With roomThreads 4 and flood 2, rooms 1 and 5
// flood: room 9 is on the same thread, but 8 / 4 = 2 is not below 2. Without roomThreads, the
// first `flood` rooms do.
bool Floods(const Options& o, std::int64_t n) {
  if (o.flood == 0 || n < 1) return false;
  if (o.roomThreads == 0) return n <= o.flood;
  return (n - 1) % o.roomThreads == 0 && (n - 1) / o.roomThreads < o.flood;
}

// The quiet rooms on the flooded thread: 9, 13 and so on in the example above. The test of
// roomThreads must precede the remainder, which would otherwise divide by zero.
bool BesideFlood(const Options& o, std::int64_t n) {
  return o.flood > 0 && o.roomThreads > 0 && n >= 1 && (n - 1) % o.roomThreads == 0 &&
         !Floods(o, n);
}

// Resolves synchronously on an io_context of its own, before any worker exists.
Expected<tcp::endpoint> ResolveAddress(const std::string& address) {
  auto fail = [&](const std::string& why) {
    return Expected<tcp::endpoint>{{}, Error{"bad address " + address + ": " + why}};
  };
  const Expected<chess::HostPort> split = chess::SplitHostPort(address);
  if (!split.ok()) return fail(split.Err->Message);
  if (split.Value.Port == 0) return fail("port must be 1..65535");
  const std::string host = split.Value.Host.empty() ? "127.0.0.1" : split.Value.Host;
  asio::io_context io;
  tcp::resolver resolver(io);
  asio::error_code ec;
  // The overload taking an error code reports a failed lookup through it instead of throwing, so
  // it reaches the user as an ordinary error.
  auto results = resolver.resolve(host, std::to_string(split.Value.Port), ec);
  if (ec || results.empty()) return fail(ec ? ec.message() : "no address");
  // The first IPv4 result wins over earlier IPv6 ones, because --src and --dst work by changing
  // the last byte of an IPv4 address. With no IPv4 result, the first one stands.
  tcp::endpoint chosen = results.begin()->endpoint();
  for (const auto& r : results) {
    if (r.endpoint().address().is_v4()) {
      chosen = r.endpoint();
      break;
    }
  }
  return {chosen, std::nullopt};
}

}  // namespace chess::load
