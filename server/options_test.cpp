// The server's command line: every option, its errors, and what is left at
// its default.
#include "server/options.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace chess {
namespace {

// The options as one line, to compare whole values.
std::string render(const Expected<ServerOptions>& o) {
  // A failure becomes text as well, so one expected string per case covers both outcomes.
  if (!o.ok()) return "error: " + o.Err->Message;
  std::string s = "address=" + o.Value.Address + " node=" + o.Value.Node +
                  " health=" + o.Value.HealthAddress +
                  " proxy=" + (o.Value.ProxyProtocol ? "on" : "off");
  // Testing Lobby alone is enough to print both, since the parser refuses one without the other.
  // Cases without a fleet keep a short expected line.
  if (!o.Value.Lobby.empty()) s += " lobby=" + o.Value.Lobby + " relay=" + o.Value.RelayAddress;
  // Tests presence, so a delay of 0 would be printed too, unlike an unset one.
  if (o.Value.OfferAfter) s += " offer-after=" + std::to_string(o.Value.OfferAfter->count());
  return s;
}

// Runs whole command lines through ParseServerArgs and compares every field that render prints, so
// a case also notices an option that disturbs one of the others.
TEST(FleetOptions, Parsing) {
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // The unknown-option message is spelled out in full, so a change to the parser's list of known
  // options must be made here too. The long node name has 26 letters and 7 digits, 33 characters,
  // one over the limit. "-1" shows that a word with a dash is taken as a value, and "1s" that
  // trailing characters are refused. Options stand before and after the address to show that their
  // place does not matter.
  const std::vector<Case> cases = {
      {{}, "address=:8080 node= health= proxy=off"},
      {{":9000"}, "address=:9000 node= health= proxy=off"},
      {{":9000", "extra", "words"}, "address=:9000 node= health= proxy=off"},
      {{":9000", "--node", "n1", "--health", "127.0.0.1:9001", "--proxy-protocol"},
       "address=:9000 node=n1 health=127.0.0.1:9001 proxy=on"},
      {{"--proxy-protocol", "--node", "eu-west.2_b", ":9000"},
       "address=:9000 node=eu-west.2_b health= proxy=on"},
      {{"--node", "n1"}, "address=:8080 node=n1 health= proxy=off"},
      {{":9000", "--bogus"},
       "error: unknown option --bogus for chess server (known: --node NAME, --health ADDR, "
       "--proxy-protocol, --lobby HOST:PORT, --relay HOST:PORT, --offer-after MS, "
       "--max-per-source N, --abandon-after SECONDS, --show-port, --clock MINUTES+INCREMENT, "
       "--draw-rules, --record DIR)"},
      {{"--node", "n1", "--lobby", "h:1", "--relay", "h:2", "--offer-after", "20"},
       "address=:8080 node=n1 health= proxy=off lobby=h:1 relay=h:2 offer-after=20"},
      {{"--node", "n1", "--offer-after", "20"}, "error: --offer-after needs --lobby"},
      {{"--node", "n1", "--lobby", "h:1", "--relay", "h:2", "--offer-after", "-1"},
       "error: invalid --offer-after \"-1\": use milliseconds from 0 to 60000"},
      {{"--node", "n1", "--lobby", "h:1", "--relay", "h:2", "--offer-after", "1s"},
       "error: invalid --offer-after \"1s\": use milliseconds from 0 to 60000"},
      {{":9000", "--node", "n1", "--lobby", "10.0.0.5:6379", "--relay", "[fd00::7]:9100"},
       "address=:9000 node=n1 health= proxy=off lobby=10.0.0.5:6379 relay=[fd00::7]:9100"},
      {{"--node", "n1", "--lobby", "10.0.0.5:6379"}, "error: --lobby and --relay go together"},
      {{"--node", "n1", "--relay", "10.0.0.5:9100"}, "error: --lobby and --relay go together"},
      {{"--lobby", "10.0.0.5:6379", "--relay", "10.0.0.7:9100"},
       "error: --lobby needs --node (offers are told apart by node)"},
      {{"--node", "n1", "--lobby", ":6379", "--relay", "10.0.0.7:9100"},
       "error: --lobby needs a host the other nodes can reach, as in 10.0.0.5:6379"},
      {{"--node", "n1", "--lobby", "10.0.0.5:6379", "--relay", ":9100"},
       "error: --relay needs a host the other nodes can reach, as in 10.0.0.7:9100"},
      {{"--node", "n1", "--lobby", "redis", "--relay", "10.0.0.7:9100"},
       "error: invalid --lobby address: missing port in address"},
      {{"--node", "n1", "--lobby", "h:1", "--lobby", "h:2"}, "error: --lobby given twice"},
      {{":9000", "--node"}, "error: --node needs a value"},
      {{":9000", "--health"}, "error: --health needs a value"},
      {{"--node", "a b"},
       "error: invalid node name \"a b\": use 1 to 32 letters, digits, '.', '_' or '-'"},
      {{"--node", ""},
       "error: invalid node name \"\": use 1 to 32 letters, digits, '.', '_' or '-'"},
      {{"--node", std::string_view("abcdefghijklmnopqrstuvwxyz0123456")},
       "error: invalid node name \"abcdefghijklmnopqrstuvwxyz0123456\": use 1 to 32 letters, "
       "digits, '.', '_' or '-'"},
      {{"--node", "n1", "--node", "n2"}, "error: --node given twice"},
      {{"--proxy-protocol", "--proxy-protocol"}, "error: --proxy-protocol given twice"},
  };
  for (const Case& c : cases) {
    // All cases share this one line, so the expected text is printed to tell which of them failed.
    // EXPECT lets the remaining cases run.
    EXPECT_EQ(render(ParseServerArgs(c.args)), c.want) << c.want;
  }
}

// Covers the options that set a room's rules and the directory for its games, with the clock
// checked through the tag made from it.
TEST(RoomOptions, Parsing) {
  auto rules = [](const Expected<ServerOptions>& o) -> std::string {
    if (!o.ok()) return "error: " + o.Err->Message;
    // The tag gives the base time in seconds, not minutes: "5+3" is shown as 300+3, and no clock
    // at all as "-".
    return "clock=" + TimeControlTag(o.Value.Rules) +
           " draw-rules=" + (o.Value.Rules.DrawRules ? "on" : "off") + " record=" + o.Value.Record;
  };
  // Begins with the quote that closes the bad value, so a case only puts the value in front: "5"
  // and this text make up the parser's whole message.
  const std::string badClock =
      "\": use MINUTES+INCREMENT, as in 5+3 (minutes from 1 to 1440, seconds from 0 to 600)";
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // "1440+600" is the top of both ranges and comes out as 86400+600, since 1440 minutes are 86400
  // seconds; "5+601" is one second too many and "0+3" one minute too few. "5", "+3" and "5+3s"
  // each break the form instead: no increment, no minutes, and a character left over.
  const std::vector<Case> cases = {
      {{":9000"}, "clock=- draw-rules=off record="},
      {{"--clock", "5+3", ":9000", "--draw-rules", "--record", "/var/games"},
       "clock=300+3 draw-rules=on record=/var/games"},
      {{"--clock", "90+0"}, "clock=5400+0 draw-rules=off record="},
      {{"--clock", "1440+600"}, "clock=86400+600 draw-rules=off record="},
      {{"--clock", "5"}, "error: invalid --clock \"5" + badClock},
      {{"--clock", "0+3"}, "error: invalid --clock \"0+3" + badClock},
      {{"--clock", "5+601"}, "error: invalid --clock \"5+601" + badClock},
      {{"--clock", "5+-1"}, "error: invalid --clock \"5+-1" + badClock},
      {{"--clock", "5+3s"}, "error: invalid --clock \"5+3s" + badClock},
      {{"--clock", "+3"}, "error: invalid --clock \"+3" + badClock},
      {{"--clock", "5+3", "--clock", "3+2"}, "error: --clock given twice"},
      {{"--clock"}, "error: --clock needs a value"},
      {{"--draw-rules", "--draw-rules"}, "error: --draw-rules given twice"},
      {{"--record", "a", "--record", "b"}, "error: --record given twice"},
      {{"--record", ""}, "error: --record needs a directory"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rules(ParseServerArgs(c.args)), c.want) << c.want;
  }
}

// Covers the two numeric limits, which share one branch of the parser but differ in their upper
// bound and error text.
TEST(LimitOptions, Parsing) {
  auto limits = [](const Expected<ServerOptions>& o) -> std::string {
    if (!o.ok()) return "error: " + o.Err->Message;
    // The address is printed to show that a limit's number is consumed as its value: in
    // "--max-per-source 64 :9000" the address must be :9000, not 64. AbandonAfter is kept in
    // milliseconds, so 60 is stored as 60000 and cast back to 60 here.
    return "address=" + o.Value.Address +
           " max-per-source=" + std::to_string(o.Value.MaxPerSource) + " abandon-after=" +
           (o.Value.AbandonAfter.count() > 0
                ? std::to_string(
                      std::chrono::duration_cast<std::chrono::seconds>(o.Value.AbandonAfter)
                          .count())
                : "none");
  };
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // 0 is the default and means no cap, yet it is refused when typed: an accepted number starts at
  // 1. "86401" is one second over the limit of a day. "-5" is read as a number and then fails the
  // range, while "8x" fails for what follows the 8. A repeat is an error even when both values are
  // the same.
  const std::vector<Case> cases = {
      {{":9000"}, "address=:9000 max-per-source=0 abandon-after=none"},
      {{"--max-per-source", "64", ":9000", "--abandon-after", "60"},
       "address=:9000 max-per-source=64 abandon-after=60"},
      {{"--abandon-after", "1"}, "address=:8080 max-per-source=0 abandon-after=1"},
      {{"--max-per-source", "0"},
       "error: invalid --max-per-source \"0\": use a number of connections from 1 to 1000000"},
      {{"--max-per-source", "8x"},
       "error: invalid --max-per-source \"8x\": use a number of connections from 1 to 1000000"},
      {{"--abandon-after", "86401"},
       "error: invalid --abandon-after \"86401\": use seconds from 1 to 86400"},
      {{"--abandon-after", "-5"},
       "error: invalid --abandon-after \"-5\": use seconds from 1 to 86400"},
      {{"--abandon-after"}, "error: --abandon-after needs a value"},
      {{"--max-per-source", "4", "--max-per-source", "4"}, "error: --max-per-source given twice"},
      {{"--abandon-after", "9", "--abandon-after", "9"}, "error: --abandon-after given twice"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(limits(ParseServerArgs(c.args)), c.want) << c.want;
  }
}

// Sets up each kind of source before any parsing, because ParseServerArgs reads the password while
// it parses: a file, an empty file, and a variable that is set, empty or unset.
TEST(LobbyPasswordOptions, ComeFromAFileOrAVariableNeverTheCommandLine) {
  // mkstemp writes the name it chose over the X's, so this must be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/chess-lobby-password-XXXXXX";
  const int fd = ::mkstemp(path);
  // ASSERT and not EXPECT: without the file the cases below would fail for the wrong reason.
  ASSERT_GE(fd, 0);
  // Checks all the trimming at once: the blank inside stays, the "\r\n" goes, and the second line
  // is dropped, which leaves "s3cret word".
  const std::string_view secret = "s3cret word\r\nsecond line ignored\n";
  ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
  ::close(fd);
  // Created and closed at once without a write, which makes it the file that holds no password.
  char emptyPath[] = "/tmp/chess-lobby-password-XXXXXX";
  ::close(::mkstemp(emptyPath));
  ::setenv("CHESS_TEST_LOBBY_PASSWORD", "from-env", 1);
  ::setenv("CHESS_TEST_LOBBY_EMPTY", "", 1);
  ::unsetenv("CHESS_TEST_LOBBY_UNSET");
  auto credentials = [](const Expected<ServerOptions>& o) -> std::string {
    if (!o.ok()) return "error: " + o.Err->Message;
    return "user=" + o.Value.LobbyUser + " password=" + o.Value.LobbyPassword;
  };
  // A complete fleet setup put in front of each case, so that the checks after the parser's loop
  // pass and the outcome depends on the credentials alone.
  const std::vector<std::string_view> lobby = {"--node", "n1", "--lobby", "h:1", "--relay", "h:2"};
  struct Case {
    std::vector<std::string_view> args;
    std::string want;
  };
  // The cases keep only views of these strings, so both must be declared before the cases and
  // outlive them.
  const std::string file = path, empty = emptyPath;
  // Unset and empty variables must give different messages. With both sources named, the second is
  // refused before it is read, so the message speaks of the choice and not of the file. The text
  // in brackets for the missing file is the system's own, from strerror.
  const std::vector<Case> cases = {
      {{}, "user= password="},
      {{"--lobby-password-file", file}, "user= password=s3cret word"},
      {{"--lobby-password-env", "CHESS_TEST_LOBBY_PASSWORD", "--lobby-user", "chess"},
       "user=chess password=from-env"},
      {{"--lobby-password-file", "/nonexistent/pw"},
       "error: --lobby-password-file /nonexistent/pw: cannot read it (No such file or "
       "directory)"},
      {{"--lobby-password-file", empty}, "error: --lobby-password-file " + empty +
                                             ": holds no password"},
      {{"--lobby-password-env", "CHESS_TEST_LOBBY_EMPTY"},
       "error: --lobby-password-env CHESS_TEST_LOBBY_EMPTY: holds no password"},
      {{"--lobby-password-env", "CHESS_TEST_LOBBY_UNSET"},
       "error: --lobby-password-env CHESS_TEST_LOBBY_UNSET: no such variable in the environment"},
      {{"--lobby-password-env", "CHESS_TEST_LOBBY_PASSWORD", "--lobby-password-file", file},
       "error: --lobby-password-file and --lobby-password-env: give one"},
      {{"--lobby-password-file", file, "--lobby-password-file", file},
       "error: --lobby-password-file given twice"},
      {{"--lobby-user", "chess"},
       "error: --lobby-user needs a password (--lobby-password-file or --lobby-password-env)"},
      {{"--lobby-user", "a b", "--lobby-password-file", file},
       "error: invalid --lobby-user \"a b\": use 1 to 64 letters, digits, '.', '_', '-', '@' "
       "or ':'"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's options do not pile up on the next.
    std::vector<std::string_view> args = lobby;
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(credentials(ParseServerArgs(args)), c.want) << c.want;
  }
  // Kept out of the table because the table adds --lobby to each case. The password is read
  // successfully here and only the check after the loop fails, so the file must still exist:
  // removing it earlier would turn this into a "cannot read it" error.
  EXPECT_EQ(credentials(ParseServerArgs({"--node", "n1", "--lobby-password-file", file})),
            "error: --lobby-password-file needs --lobby");
  ::unlink(path);
  ::unlink(emptyPath);
}

}  // namespace
}  // namespace chess
