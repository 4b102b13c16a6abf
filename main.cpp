// The command line: reads the command word and starts one mode.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "play.h"
#include "server/server.h"
#include "uci/uci.h"

namespace {

constexpr std::string_view usageText =
    "\n  CHESS - Ky CLI Chess\n"
    "  =====================\n"
    "  chess play              Play against the computer\n"
    "  chess server [addr]     Start multiplayer server (default :8080)\n"
    "  chess connect <addr>    Connect and play vs another person\n"
    "  chess help              Show this help\n";

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printUsage() {
  print(std::string(usageText) + "\n");
}

[[noreturn]] void exitWith(int status) {
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    printUsage();
    exitWith(1);
  }
  const std::string_view command = argv[1];
  if (command == "-h" || command == "help" || command == "--help") {
    printUsage();
    return 0;
  }
  if (command == "play") {
    // Words after "play" were always ignored; an option ("--level 3") picks
    // the player's dialogue instead.
    const std::vector<std::string_view> args(argv + 2, argv + argc);
    if (!chess::HasPlayOptions(args)) {
      chess::PlayVsComputer();
      return 0;
    }
    const chess::Expected<chess::PlayOptions> options = chess::ParsePlayArgs(args);
    if (!options.ok()) {
      print("Error: " + options.Err->Message + "\n");
      exitWith(1);
    }
    if (options.Value.Help) {
      print(chess::PlayHelp);
      return 0;
    }
    if (const auto err = chess::PlayWithOptions(options.Value, stdin, stdout)) {
      print("Error: " + err->Message + "\n");
      exitWith(1);
    }
    return 0;
  }
  // The engine for chess GUIs and match runners; not in the usage text, which
  // lists the modes meant for people at the console.
  if (command == "uci") return chess::RunUciOnConsole();
  if (command == "server") {
    const chess::Expected<chess::ServerOptions> options =
        chess::ParseServerArgs(std::vector<std::string_view>(argv + 2, argv + argc));
    if (!options.ok()) {
      print("Error: " + options.Err->Message + "\n");
      exitWith(1);
    }
    chess::Server server(options.Value);
    if (auto err = server.Run()) {
      print("Error: " + err->Message + "\n");
      exitWith(1);
    }
    return 0;
  }
  if (command == "connect") {
    // "--live" before the address picks the live client, with its options;
    // the usage text names only the alternating one, which stays the default.
    const bool live = argc > 2 && std::string_view(argv[2]) == "--live";
    if (live) {
      const chess::Expected<chess::LiveOptions> options =
          chess::ParseLiveArgs(std::vector<std::string_view>(argv + 3, argv + argc));
      if (!options.ok()) {
        print("Error: " + options.Err->Message + "\n" + std::string(chess::LiveUsage()));
        exitWith(1);
      }
      if (options.Value.Help) {
        print(std::string(chess::LiveUsage()));
        return 0;
      }
      if (options.Value.Address.empty()) {
        print("Usage: chess connect <host:port>\n");
        exitWith(1);
      }
      chess::PlayLive(options.Value);
      return 0;
    }
    if (argc <= 2) {
      print("Usage: chess connect <host:port>\n");
      exitWith(1);
    }
    chess::PlayMultiplayer(argv[2]);
    return 0;
  }
  print("Unknown command: " + std::string(command) + "\n\n");
  printUsage();
  exitWith(1);
}
