#include "tools/hostile/options.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace chess::hostile {

const char* const UsageText =
    "usage: chess-hostile [options]\n"
    "  --help               this text\n"
    "  --chess PATH         the chess executable (default: next to chess-hostile)\n"
    "  --quick, --short     the short form for CI: small sizes, under two minutes\n"
    "  --only LIST          attacks to run, comma-separated (default: all):\n"
    "                       idle, partial, ghost, newcomer-fin, newcomer-rst, refill,\n"
    "                       squat-cap, squat-abandon, hostage, flooding, console, relay,\n"
    "                       drain, signals\n"
    "  --idle N             sockets that never send a byte (default 19000; quick 600)\n"
    "  --partial N          sockets that send 4095 bytes without a line feed (19000; 600)\n"
    "  --ghost-seconds S    length of the HELLO-then-close flood (20; 5)\n"
    "  --ghost-rate R       departing players per second (50)\n"
    "  --hostages N         rooms with a player that never reads (20; 3)\n"
    "  --rooms N            paced rooms while the console is not read (100; 20)\n"
    "  --stall S            seconds the console is not read (10; 4)\n"
    "  --deadline S         the server's hello deadline (30)\n"
    "  --server-files N     the server's open-file limit (default: the hard limit;\n"
    "                       quick 1024, so that the idle attack reaches it)\n"
    "  --newcomers N        honest players 100 ms apart beside ghost newcomers (40)\n"
    "  --refill-seconds S   honest games while the table is kept full (40; 8)\n"
    "  --refill-rate R      new silent sockets a second, at most (10000; 2000)\n"
    "  --squat N            connections that say HELLO and never move (20000; 1100)\n"
    "  --max-per-source N   the server's cap per address for squat-cap (64)\n"
    "  --abandon S          the server's --abandon-after for squat-abandon (60; 3)\n"
    "  --drain-window S     the server's --abandon-after for drain (10; 2)\n"
    "  --flood-rooms N      paced rooms on the flooders' room thread (20; 6)\n"
    "  --flood-bytes B      junk lines a flooder sends at once, in bytes (65536)\n"
    "  --flood-every MS     how often it sends them (250)\n"
    "  --flood-seconds S    each phase: no flooder, one, four (8; 3)\n"
    "  --relay-flood N      idle connections to a node's relay port (20000; 1200)\n"
    "  --server-cpus LIST   cores the servers run on (as taskset -c takes them)\n"
    "  --plain-server       start servers without --max-per-source and --abandon-after,\n"
    "                       to measure a server that has no such options\n"
    "Exits 0 when every check passed, 1 when one failed, 2 for a bad command line.";

namespace {

bool number(std::string_view s, long& out, long lo, long hi) {
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && out >= lo && out <= hi;
}

Expected<Options> fail(std::string message) {
  return {{}, Error{std::move(message)}};
}

}  // namespace

Expected<Options> ParseOptions(const std::vector<std::string>& args) {
  Options o;
  const std::string self = args.empty() ? std::string() : args[0];
  const std::size_t slash = self.rfind('/');
  o.Chess = (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/chess";
  // The short form's sizes first, so that an explicit size still wins.
  if (std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                  [](const std::string& a) { return a == "--quick" || a == "--short"; })) {
    o.Quick = true;
    o.Idle = 600;
    o.Partial = 600;
    o.GhostSeconds = 5;
    o.Hostages = 3;
    o.ConsoleRooms = 20;
    o.StallSeconds = 4;
    o.ServerFiles = 1024;
    o.RefillSeconds = 8;
    o.RefillRate = 2000;
    o.Squat = 1100;
    o.AbandonSeconds = 3;
    o.DrainWindow = 2;
    o.FloodRooms = 6;
    o.FloodSeconds = 3;
    o.RelayFlood = 1200;
  }
  std::vector<bool> chosen(AttackNames.size(), false);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--quick" || arg == "--short") continue;
    if (arg == "--help" || arg == "-h") {
      o.Help = true;
      continue;
    }
    if (arg == "--holder") {
      o.Holder = true;
      continue;
    }
    if (arg == "--plain-server") {
      o.PlainServer = true;
      continue;
    }
    struct IntOption {
      std::string_view name;
      long lo, hi;
      long* longField;
      int* intField;
    };
    const IntOption ints[] = {
        {"--idle", 0, 100000, nullptr, &o.Idle},
        {"--partial", 0, 100000, nullptr, &o.Partial},
        {"--ghost-seconds", 1, 600, nullptr, &o.GhostSeconds},
        {"--ghost-rate", 1, 1000, nullptr, &o.GhostRate},
        {"--hostages", 1, 1000, nullptr, &o.Hostages},
        {"--rooms", 1, 5000, nullptr, &o.ConsoleRooms},
        {"--stall", 1, 600, nullptr, &o.StallSeconds},
        {"--deadline", 1, 600, nullptr, &o.DeadlineSeconds},
        {"--server-files", 64, 1 << 20, &o.ServerFiles, nullptr},
        {"--newcomers", 2, 10000, nullptr, &o.Newcomers},
        {"--refill-seconds", 1, 600, nullptr, &o.RefillSeconds},
        {"--refill-rate", 1, 100000, nullptr, &o.RefillRate},
        {"--squat", 2, 100000, nullptr, &o.Squat},
        {"--max-per-source", 1, 100000, nullptr, &o.MaxPerSource},
        {"--abandon", 1, 3600, nullptr, &o.AbandonSeconds},
        {"--drain-window", 1, 3600, nullptr, &o.DrainWindow},
        {"--flood-rooms", 1, 1000, nullptr, &o.FloodRooms},
        {"--flood-bytes", 2, 1 << 24, nullptr, &o.FloodBytes},
        {"--flood-every", 1, 10000, nullptr, &o.FloodEveryMs},
        {"--flood-seconds", 1, 600, nullptr, &o.FloodSeconds},
        {"--relay-flood", 0, 100000, nullptr, &o.RelayFlood},
    };
    const IntOption* known = nullptr;
    for (const IntOption& opt : ints) {
      if (arg == opt.name) known = &opt;
    }
    if (!known && arg != "--chess" && arg != "--only" && arg != "--server-cpus") {
      return fail("unknown option: " + std::string(arg));
    }
    if (i + 1 >= args.size()) return fail("missing value after " + std::string(arg));
    const std::string_view value = args[++i];
    if (arg == "--chess") {
      o.Chess = value;
    } else if (arg == "--server-cpus") {
      if (value.empty() || value.find_first_not_of("0123456789,-") != std::string_view::npos) {
        return fail("bad value for --server-cpus: " + std::string(value) +
                    " (want a list of cores such as 0,1 or 2-3)");
      }
      o.ServerCpus = value;
    } else if (arg == "--only") {
      std::size_t start = 0;
      for (;;) {
        const std::size_t comma = value.find(',', start);
        const std::string_view name = value.substr(start, comma - start);
        const auto at = std::find(AttackNames.begin(), AttackNames.end(), name);
        if (at == AttackNames.end()) {
          std::string names;
          for (const std::string& n : AttackNames) names += (names.empty() ? "" : ", ") + n;
          return fail("unknown attack: " + std::string(name) + " (want one of " + names + ")");
        }
        chosen[static_cast<std::size_t>(at - AttackNames.begin())] = true;
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
    } else {
      long v = 0;
      if (!number(value, v, known->lo, known->hi)) {
        return fail("bad value for " + std::string(arg) + ": " + std::string(value) + " (want " +
                    std::to_string(known->lo) + ".." + std::to_string(known->hi) + ")");
      }
      if (known->longField) *known->longField = v;
      if (known->intField) *known->intField = static_cast<int>(v);
    }
  }
  const bool any = std::find(chosen.begin(), chosen.end(), true) != chosen.end();
  for (std::size_t i = 0; i < AttackNames.size(); ++i) {
    if (!any || chosen[i]) o.Attacks.push_back(AttackNames[i]);
  }
  return {o, std::nullopt};
}

}  // namespace chess::hostile
