// Fuzzes the server with one connection's arbitrary byte stream. One in-process
// server runs for the whole fuzzing session on a loopback port. For each input:
//
// 1. Two well-behaved players, A and B, form a room of their own.
// 2. The fuzzed connection F sends its bytes as its handshake and room lines,
//    with a scripted partner P that sends HELLO and then its own fuzzed lines;
//    P connects before or after F, so F plays either colour.
// 3. Meanwhile A and B play a short game to mate, and must receive exactly the
//    Board blocks of that game and then see their connections close.
// 4. F's and P's streams end (a reset for F, if the input says so); whatever
//    they received must be well-formed protocol: the greeting, the refusal or
//    the handshake answers, then only Board blocks and Move errors carrying
//    one of the seven messages. Afterwards the server must hold no room and no
//    waiting player.
//
// Input (through FuzzedDataProvider): a flags byte (bit 0: P connects first;
// bit 1: F ends with a reset; bit 2: F ends its stream right after sending;
// bit 3: F leaves as soon as its handshake is answered, leaving whatever lines it
// sent behind HELLO to be played for a player who is gone), P's lines, then F's
// bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "game/game.h"
#include "protocol/protocol.h"
#include "server/server.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;

constexpr int WaitMs = 10000;

chess::Server* server = nullptr;
int serverPort = 0;

// The kit's loopback client on the session's server, every wait at the
// fuzzer's bound; a connection that cannot be made stops the run.
class Conn : public chess::testkit::Conn {
 public:
  Conn() : chess::testkit::Conn(serverPort, 0, WaitMs) { FUZZ_CHECK(Ok(), "connect"); }

  void Send(std::string_view text) { chess::testkit::Conn::Send(text, WaitMs); }
  std::string Read(std::size_t n) { return chess::testkit::Conn::Read(n, WaitMs); }
  std::string ReadLine() { return chess::testkit::Conn::ReadLine(WaitMs); }
  bool ReadToClose(std::string& out) { return chess::testkit::Conn::ReadToClose(out, WaitMs); }
  void Close(bool reset) { reset ? Reset() : chess::testkit::Conn::Close(); }
};

std::string greeting() {
  return std::string(chess::GreetingText) + "\n";
}

std::string blockOf(const chess::Game& g) {
  return chess::BoardBlock(g.Render());
}

// The room ID of "MATCHED game-N COLOUR\n", checking the colour.
std::string matchedRoom(const std::string& line, std::string_view colour) {
  const std::string prefix = std::string(chess::MatchedWord) + " ";
  const std::string suffix = " " + std::string(colour) + "\n";
  FUZZ_CHECK(line.starts_with(prefix) && line.ends_with(suffix) &&
                 line.size() > prefix.size() + suffix.size(),
             "expected MATCHED ... " + std::string(colour) + ", got " + line);
  return line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
}

bool isMoveError(std::string_view m) {
  const auto square = [](std::string_view s) {
    return s.size() == 2 && s[0] >= 'a' && s[0] <= 'h' && s[1] >= '1' && s[1] <= '8';
  };
  if (m == "game is over" || m == "invalid columns" || m == "invalid rows") return true;
  if (m.starts_with("invalid move format: ") && m.ends_with(" (use e.g. e2e4)")) return true;
  if (m.starts_with("invalid promotion piece: ")) return true;
  if (m.starts_with("illegal move: ")) return true;
  for (std::string_view colour : {"WHITE", "BLACK"}) {
    const std::string prefix = "no " + std::string(colour) + " piece on ";
    if (m.starts_with(prefix) && square(m.substr(prefix.size()))) return true;
  }
  return false;
}

// Checks that `rest` holds only whole Board blocks and Move errors.
void checkRoomStream(std::string_view rest, const std::string& who) {
  static const std::string boardHeader = std::string(chess::BoardWord) + "\n";
  static const std::string errorPrefix = std::string(chess::ErrorWord) + " ";
  while (!rest.empty()) {
    if (rest.starts_with(boardHeader)) {
      // The rendered text ends with its status line or banner, then the empty
      // line that closes the block.
      std::size_t end = std::string_view::npos;
      for (std::string_view last : {" to move\n\n", " WINS! ===\n\n", " DRAW ===\n\n"}) {
        const std::size_t at = rest.find(last);
        if (at != std::string_view::npos && at + last.size() < end) end = at + last.size();
      }
      FUZZ_CHECK(end != std::string_view::npos,
                 who + ": unterminated Board block: " + std::string(rest.substr(0, 400)));
      const std::string_view block = rest.substr(0, end);
      FUZZ_CHECK(block.find("  a  b  c  d  e  f  g  h\n") == boardHeader.size(),
                 who + ": malformed Board block: " + std::string(block));
      rest.remove_prefix(end);
    } else if (rest.starts_with(errorPrefix)) {
      const std::size_t nl = rest.find('\n');
      FUZZ_CHECK(nl != std::string_view::npos, who + ": unterminated ERROR line");
      const std::string_view message = rest.substr(errorPrefix.size(), nl - errorPrefix.size());
      FUZZ_CHECK(isMoveError(message), who + ": unexpected error " + std::string(message));
      rest.remove_prefix(nl + 1);
    } else {
      FUZZ_CHECK(false, who + ": unexpected bytes: " + std::string(rest.substr(0, 200)));
    }
  }
}

// Waits until the server holds no room and nobody waits.
void checkServerIdle() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WaitMs);
  std::size_t rooms = 0;
  std::size_t waiting = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const chess::ServerStatus status = server->Status(false);
    rooms = status.RoomsInPlay;
    waiting = status.Waiting;
    if (rooms == 0 && waiting == 0) return;
    std::this_thread::sleep_for(1ms);
  }
  FUZZ_CHECK(false, "after the input the server still holds " + std::to_string(rooms) +
                        " rooms and " + std::to_string(waiting) + " waiting players");
}

// A's and B's room: paired, then a four-move mate, each block checked.
struct GoodRoom {
  Conn black;  // A: waits first
  std::unique_ptr<Conn> white;
  chess::Game game = chess::NewGame();

  void pair() {
    black.Send("HELLO\n");
    FUZZ_CHECK(black.ReadLine() == greeting(), "A: no greeting");
    const std::string waiting = black.ReadLine();
    FUZZ_CHECK(waiting == "WAITING\n", "A: expected WAITING, got " + waiting + black.Describe());
    white = std::make_unique<Conn>();
    white->Send("HELLO\n");
    FUZZ_CHECK(white->ReadLine() == greeting(), "B: no greeting");
    const std::string id = matchedRoom(white->ReadLine(), "WHITE");
    FUZZ_CHECK(matchedRoom(black.ReadLine(), "BLACK") == id, "A and B in different rooms");
    const std::string first = blockOf(game);
    FUZZ_CHECK(white->Read(first.size()) == first, "B: wrong opening block");
    FUZZ_CHECK(black.Read(first.size()) == first, "A: wrong opening block");
  }

  void play() {
    for (const std::string_view move : {"f2f3", "e7e5", "g2g4", "d8h4"}) {
      Conn& mover = game.Turn == chess::White ? *white : black;
      mover.Send(std::string(move) + "\n");
      FUZZ_CHECK(game.MakeMove(move).ok(), "scripted move");
      const std::string want = blockOf(game);
      const std::string toWhite = white->Read(want.size());
      FUZZ_CHECK(toWhite == want,
                 "B: wrong block after " + std::string(move) + ": " + toWhite + white->Describe());
      const std::string toBlack = black.Read(want.size());
      FUZZ_CHECK(toBlack == want,
                 "A: wrong block after " + std::string(move) + ": " + toBlack + black.Describe());
    }
    std::string tail;
    FUZZ_CHECK(white->ReadToClose(tail) && tail.empty(), "B: not closed after mate: " + tail);
    FUZZ_CHECK(black.ReadToClose(tail) && tail.empty(), "A: not closed after mate: " + tail);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  int console[2];
  FUZZ_CHECK(pipe(console) == 0, "pipe");
  // The server lives as long as the process; its console never gets a line.
  chess::ServerOptions options;
  options.Address = "127.0.0.1:0";
  options.Threads = 2;
  chess::ServerTestHooks hooks;
  hooks.ConsoleInput = console[0];
  // SERVER_FUZZER_CONSOLE=1 shows the server's console lines, for looking at
  // one input.
  if (std::getenv("SERVER_FUZZER_CONSOLE")) {
    hooks.ConsoleOutput = [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stderr);
    };
  } else {
    hooks.ConsoleOutput = [](std::string_view) {};
  }
  server = new chess::Server(options, std::move(hooks));
  std::thread([] { server->Run(); }).detach();
  for (int i = 0; i < 10000 && server->BoundPort() == 0; ++i) std::this_thread::sleep_for(1ms);
  serverPort = server->BoundPort();
  FUZZ_CHECK(serverPort != 0, "the server did not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const bool partnerFirst = flags & 1;
  const bool resetF = flags & 2;
  const bool endF = flags & 4;
  const bool goneF = flags & 8;
  const std::string partnerLines = input.ConsumeRandomLengthString(1024);
  const std::string stream = input.ConsumeRemainingBytesAsString();

  // What the server must make of F's first line.
  // A first line over the cap is a failed read, like one that never ends.
  const std::size_t nl = stream.find('\n');
  const bool tooLong = (nl == std::string::npos ? stream.size() : nl) > chess::MaxLineBytes;
  const bool complete = nl != std::string::npos && !tooLong;
  const bool hello =
      complete && chess::TrimSpace(std::string_view(stream).substr(0, nl)) == chess::HelloWord;

  // 1. The room that must stay unharmed.
  GoodRoom good;
  good.pair();

  // 2. F and its partner.
  std::unique_ptr<Conn> f;
  std::unique_ptr<Conn> partner;
  std::unique_ptr<Conn> closer;  // pairs with a partner that F left waiting
  bool inRoom = false;
  bool fDropped = false;  // F was let go before pairing: its room is C's
  const auto startF = [&] {
    f = std::make_unique<Conn>();
    f->Send(stream);
    if (endF) f->ShutdownWrite();
    FUZZ_CHECK(f->ReadLine() == greeting(), "F: no greeting");
  };
  const auto refusedF = [&] {
    std::string rest;
    if (complete) {
      FUZZ_CHECK(f->ReadToClose(rest) && rest == std::string(chess::RefusalText) + "\n",
                 "F: expected the refusal and the close, got " + rest);
    } else if (endF || tooLong) {
      FUZZ_CHECK(f->ReadToClose(rest) && rest.empty(), "F: expected a silent close, got " + rest);
    }
  };
  const std::string opening = blockOf(chess::NewGame());
  if (partnerFirst) {
    partner = std::make_unique<Conn>();
    partner->Send("HELLO\n");
    FUZZ_CHECK(partner->ReadLine() == greeting(), "P: no greeting");
    FUZZ_CHECK(partner->ReadLine() == "WAITING\n", "P: expected WAITING");
    startF();
    // A newcomer whose stream has ended by the time its HELLO is looked at is
    // dropped, and P keeps waiting; if F's end came too late for that, F is
    // paired as any newcomer.
    const std::string fMatched = hello ? f->ReadLine() : "";
    if (hello && endF && fMatched.empty()) {
      fDropped = true;
      closer = std::make_unique<Conn>();
      closer->Send("HELLO\n");
      FUZZ_CHECK(closer->ReadLine() == greeting(), "C: no greeting" + closer->Describe());
      matchedRoom(closer->ReadLine(), "WHITE");
      FUZZ_CHECK(closer->Read(opening.size()) == opening, "C: wrong opening block");
      FUZZ_CHECK(partner->ReadLine().starts_with("MATCHED "), "P: not matched");
      FUZZ_CHECK(partner->Read(opening.size()) == opening, "P: wrong opening block");
      partner->Send(partnerLines);
      inRoom = true;
    } else if (hello) {
      matchedRoom(fMatched, "WHITE");
      FUZZ_CHECK(f->Read(opening.size()) == opening, "F: wrong opening block");
      FUZZ_CHECK(partner->ReadLine().starts_with("MATCHED "), "P: not matched");
      FUZZ_CHECK(partner->Read(opening.size()) == opening, "P: wrong opening block");
      if (goneF) f->Close(false);
      partner->Send(partnerLines);
      inRoom = true;
    } else {
      refusedF();
      closer = std::make_unique<Conn>();
      closer->Send("HELLO\n");
      FUZZ_CHECK(closer->ReadLine() == greeting(), "C: no greeting" + closer->Describe());
      matchedRoom(closer->ReadLine(), "WHITE");
    }
  } else {
    startF();
    if (hello) {
      const std::string waiting = f->ReadLine();
      // F's stream may have ended before its HELLO was looked at: then it was
      // dropped at once, and P finds nobody waiting, as it does after a ghost.
      FUZZ_CHECK(waiting == "WAITING\n" || (endF && waiting.empty()),
                 "F: expected WAITING, got " + waiting);
      if (goneF) f->Close(false);
      // F closed, or half-closed after its lines: either way it has left.
      const bool ghost = goneF || endF;
      partner = std::make_unique<Conn>();
      // P's lines go with its HELLO, or (when F has gone) after the opening.
      partner->Send(ghost ? "HELLO\n" : "HELLO\n" + partnerLines);
      FUZZ_CHECK(partner->ReadLine() == greeting(), "P: no greeting");
      if (ghost) {
        // Nobody is paired with a player who has left: P waits in F's place,
        // and is paired with the next player, C.
        const std::string line = partner->ReadLine();
        FUZZ_CHECK(line == "WAITING\n", "P: expected WAITING after F left, got " + line);
        closer = std::make_unique<Conn>();
        closer->Send("HELLO\n");
        FUZZ_CHECK(closer->ReadLine() == greeting(), "C: no greeting" + closer->Describe());
        matchedRoom(closer->ReadLine(), "WHITE");
        FUZZ_CHECK(closer->Read(opening.size()) == opening, "C: wrong opening block");
        matchedRoom(partner->ReadLine(), "BLACK");
      } else {
        matchedRoom(partner->ReadLine(), "WHITE");
      }
      FUZZ_CHECK(partner->Read(opening.size()) == opening, "P: wrong opening block");
      if (ghost) partner->Send(partnerLines);
      if (!ghost) {
        FUZZ_CHECK(f->ReadLine().starts_with("MATCHED "), "F: not matched");
        FUZZ_CHECK(f->Read(opening.size()) == opening, "F: wrong opening block");
      }
      inRoom = true;
    } else {
      refusedF();
    }
  }

  // 3. The other room plays on, whatever F's room is doing.
  good.play();

  // 4. End F's room and look at what its players received.
  const bool fOpen = !(goneF && hello) && !fDropped;
  if (!fOpen) {
    // already gone
  } else if (resetF) {
    f->Close(true);
  } else {
    f->ShutdownWrite();
  }
  if (partner) partner->ShutdownWrite();
  if (closer) closer->Close(false);
  if (inRoom) {
    std::string received;
    FUZZ_CHECK(partner->ReadToClose(received), "P: the room did not end" + partner->Describe());
    checkRoomStream(received, "P");
    if (!resetF && fOpen) {
      received.clear();
      FUZZ_CHECK(f->ReadToClose(received), "F: the room did not end");
      checkRoomStream(received, "F");
    }
  }
  f.reset();
  partner.reset();
  checkServerIdle();
  return 0;
}
