// The parser of "chess server"'s words.
#include "server/options.h"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "protocol/address.h"
#include "server/fleet_link.h"

namespace chess {

namespace {

// Turns the words after "chess server" into one ServerOptions value, or into an error at the first
// word that breaks a rule. A single pass sorts the words into bare words, flags and options with a
// value, and checks each value as it is met. Rules that tie options to each other wait until the
// pass is over, so that the options may come in any order. A repeat is noticed through a local
// flag, or through a field that has left its default. Parsing is not pure: the lobby's password is
// read from its file or variable during the pass.
constexpr std::size_t MaxNodeNameBytes = 32;
constexpr std::size_t MaxUserBytes = 64;
constexpr std::size_t MaxPasswordBytes = 4096;

// The shared lobby's password, from where the option named it: the first line
// of a file, or an environment variable. Never from the command line itself,
// where every user of the machine could read it.
Expected<std::string> readLobbyPassword(std::string_view option, std::string_view value) {
  auto fail = [&](const std::string& why) {
    return Expected<std::string>{
        {}, Error{std::string(option) + " " + std::string(value) + ": " + why}};
  };
  std::string password;
  if (option == "--lobby-password-env") {
    // getenv needs a terminated string, which a string_view does not promise, hence the copy. An
    // unset variable fails here; one that is set but empty gets as far as the "holds no password"
    // check below.
    const char* text = std::getenv(std::string(value).c_str());
    if (text == nullptr) return fail("no such variable in the environment");
    password = text;
  } else {
    std::FILE* f = std::fopen(std::string(value).c_str(), "re");
    if (f == nullptr) return fail(std::string("cannot read it (") + std::strerror(errno) + ")");
    // Two bytes more than the longest password: 4096 bytes and a "\r\n" just fit. A first line of
    // 4097 bytes or more still leaves over 4096 after trimming, so it fails the size check below
    // instead of being cut short unnoticed.
    char buf[MaxPasswordBytes + 2];
    const std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    password.assign(buf, n);
    // Without a newline find gives npos and substr keeps everything, so a file with no final line
    // end works too. The '\r' can only be tested after this cut, when it is the last byte.
    password = password.substr(0, password.find('\n'));
    if (password.ends_with('\r')) password.pop_back();
  }
  if (password.empty()) return fail("holds no password");
  if (password.size() > MaxPasswordBytes) return fail("the password is over 4096 bytes");
  return {password, std::nullopt};
}

}  // namespace

Expected<ServerOptions> ParseServerArgs(const std::vector<std::string_view>& args) {
  ServerOptions options;
  auto fail = [](std::string message) { return Expected<ServerOptions>{{}, Error{message}}; };
  // These mark what was given where the field cannot: Address starts out non-empty, and an empty
  // --health value looks like the default. Those for the node, lobby, relay and user are needed
  // again by the checks after the loop.
  bool haveAddress = false, haveNode = false, haveHealth = false, haveLobby = false,
       haveRelay = false, haveAbandon = false, haveUser = false;
  std::string passwordFrom;  // the option that gave the lobby's password
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // A word with a single dash, or an empty one, counts as a bare word as well. "--" alone does
    // not, and ends up as an unknown option.
    if (!arg.starts_with("--")) {
      if (!haveAddress) options.Address = std::string(arg);
      haveAddress = true;
      continue;
    }
    if (arg == "--proxy-protocol" || arg == "--show-port") {
      // The field doubles as the mark of a repeat: it starts false, so true means the flag was
      // already seen.
      bool& flag = arg == "--proxy-protocol" ? options.ProxyProtocol : options.ShowPort;
      if (flag) return fail(std::string(arg) + " given twice");
      flag = true;
      continue;
    }
    if (arg == "--draw-rules") {
      if (options.Rules.DrawRules) return fail("--draw-rules given twice");
      options.Rules.DrawRules = true;
      continue;
    }
    // Keep this list in step with the branches below. The last branch takes whatever passes here
    // and is not "--lobby" to be "--relay", so an option added here without a branch of its own
    // would set the relay address.
    if (arg != "--node" && arg != "--health" && arg != "--lobby" && arg != "--relay" &&
        arg != "--offer-after" && arg != "--max-per-source" && arg != "--abandon-after" &&
        arg != "--lobby-password-file" && arg != "--lobby-password-env" && arg != "--lobby-user" &&
        arg != "--clock" && arg != "--record") {
      return fail("unknown option " + std::string(arg) +
                  " for chess server (known: --node NAME, --health ADDR, --proxy-protocol, "
                  "--lobby HOST:PORT, --relay HOST:PORT, --offer-after MS, "
                  "--max-per-source N, --abandon-after SECONDS, --show-port, "
                  "--clock MINUTES+INCREMENT, --draw-rules, --record DIR)");
    }
    if (i + 1 >= args.size()) return fail(std::string(arg) + " needs a value");
    // The next word is the value whatever it looks like, so "--offer-after -1" reaches the range
    // check. Moving i past it keeps the value from being read as the address.
    const std::string_view value = args[++i];
    if (arg == "--clock") {
      // A clock that was accepted is above zero, so the field itself shows a repeat.
      if (options.Rules.Clock.count() > 0) return fail("--clock given twice");
      if (auto err = ParseClock(value, options.Rules)) return fail(err->Message);
    } else if (arg == "--record") {
      if (!options.Record.empty()) return fail("--record given twice");
      // Empty means "no recording" in Record, and the repeat check above relies on that too.
      if (value.empty()) return fail("--record needs a directory");
      options.Record = std::string(value);
    } else if (arg == "--lobby-password-file" || arg == "--lobby-password-env") {
      // Both options share this one mark, so a second source is refused before it is read,
      // whichever came first.
      if (!passwordFrom.empty()) {
        return fail(passwordFrom == arg
                        ? std::string(arg) + " given twice"
                        : "--lobby-password-file and --lobby-password-env: give one");
      }
      passwordFrom = std::string(arg);
      const Expected<std::string> password = readLobbyPassword(arg, value);
      if (!password.ok()) return fail(password.Err->Message);
      options.LobbyPassword = password.Value;
    } else if (arg == "--lobby-user") {
      if (haveUser) return fail("--lobby-user given twice");
      haveUser = true;
      // IsPlainName is asked about one character at a time so that '@' and ':' can be allowed
      // besides its own set. all_of holds for an empty value, which is why emptiness is tested
      // separately below.
      const bool valid = value.size() <= MaxUserBytes &&
                         std::all_of(value.begin(), value.end(), [](char c) {
                           return IsPlainName(std::string_view(&c, 1), 1) || c == '@' || c == ':';
                         });
      if (!valid || value.empty()) {
        return fail("invalid --lobby-user \"" + std::string(value) +
                    "\": use 1 to 64 letters, digits, '.', '_', '-', '@' or ':'");
      }
      options.LobbyUser = std::string(value);
    } else if (arg == "--node") {
      if (haveNode) return fail("--node given twice");
      haveNode = true;
      if (!IsPlainName(value, MaxNodeNameBytes)) {
        return fail("invalid node name \"" + std::string(value) +
                    "\": use 1 to 32 letters, digits, '.', '_' or '-'");
      }
      options.Node = std::string(value);
    } else if (arg == "--offer-after") {
      // This asks whether a value is present, not whether it is above zero: 0 is a valid delay,
      // and giving it twice is still a repeat.
      if (options.OfferAfter) return fail("--offer-after given twice");
      int ms = -1;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
      // from_chars stops at the first character that is no digit: "1s" gives 1 with end at the
      // 's', so only comparing end with the end of the value refuses it. A number too large for
      // int sets ec.
      if (ec != std::errc() || end != value.data() + value.size() || ms < 0 || ms > 60000) {
        return fail("invalid --offer-after \"" + std::string(value) +
                    "\": use milliseconds from 0 to 60000");
      }
      options.OfferAfter = std::chrono::milliseconds(ms);
    } else if (arg == "--max-per-source" || arg == "--abandon-after") {
      const bool cap = arg == "--max-per-source";
      // A cap that was accepted is at least 1, so above zero means given before.
      if (cap ? options.MaxPerSource > 0 : haveAbandon) {
        return fail(std::string(arg) + " given twice");
      }
      const int most = cap ? 1000000 : 86400;
      int n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec != std::errc() || end != value.data() + value.size() || n < 1 || n > most) {
        return fail(
            "invalid " + std::string(arg) + " \"" + std::string(value) + "\": use " +
            (cap ? "a number of connections from 1 to 1000000" : "seconds from 1 to 86400"));
      }
      if (cap) {
        options.MaxPerSource = n;
      } else {
        haveAbandon = true;
        options.AbandonAfter = std::chrono::seconds(n);
      }
    } else if (arg == "--health") {
      if (haveHealth) return fail("--health given twice");
      haveHealth = true;
      options.HealthAddress = std::string(value);
    } else {
      bool& have = arg == "--lobby" ? haveLobby : haveRelay;
      if (have) return fail(std::string(arg) + " given twice");
      have = true;
      // Both name a host another process connects to: a host is required.
      const Expected<HostPort> hp = SplitHostPort(value);
      if (!hp.ok()) return fail("invalid " + std::string(arg) + " address: " + hp.Err->Message);
      if (hp.Value.Host.empty()) {
        return fail(std::string(arg) + " needs a host the other nodes can reach, as in " +
                    (arg == "--lobby" ? "10.0.0.5:6379" : "10.0.0.7:9100"));
      }
      // The relay address is what the other nodes dial: "every interface" is
      // no address to dial (each node would reach itself).
      asio::error_code notLiteral;
      const asio::ip::address literal = asio::ip::make_address(hp.Value.Host, notLiteral);
      if (arg == "--relay" && !notLiteral && literal.is_unspecified()) {
        return fail("--relay " + std::string(value) +
                    " names every interface, which other nodes cannot dial: give this node's "
                    "own fleet-side address, as in 10.0.0.7:9100");
      }
      (arg == "--lobby" ? options.Lobby : options.RelayAddress) = std::string(value);
    }
  }
  // From here on haveLobby stands for both addresses, so the checks below need not ask about the
  // relay.
  if (haveLobby != haveRelay) return fail("--lobby and --relay go together");
  if (options.OfferAfter && !haveLobby) return fail("--offer-after needs --lobby");
  if (!passwordFrom.empty() && !haveLobby) return fail(passwordFrom + " needs --lobby");
  // A user needs no lobby check of its own: it needs a password, and the line above has already
  // tied the password to the lobby.
  if (haveUser && passwordFrom.empty()) {
    return fail("--lobby-user needs a password (--lobby-password-file or --lobby-password-env)");
  }
  if (haveLobby && !haveNode) return fail("--lobby needs --node (offers are told apart by node)");
  return {options, std::nullopt};
}

}  // namespace chess
