// Fuzzes the network client's reading of server output. A scripted server on a
// loopback port plays an arbitrary byte stream to one in-process client run,
// whose console is a file of typed lines; then it ends the stream, with a FIN or
// a reset. Whatever the stream holds (no line feeds, endless lines, broken
// Board blocks, stray keywords), the client must not crash or hang, must keep
// its memory bounded, must send Hello first, and must end its session with
// "Goodbye!" or "Failed to join a game.".
//
// Input (through FuzzedDataProvider): a flags byte (bit 0: reset instead of
// FIN at the end; bits 1-4: the tail is sent 2^n times, up to 64 MiB in all, to
// reach the line limits), the number of extra "e2e4" console lines, the
// console text, the head of the stream, and the tail.
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sanitizer/allocator_interface.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "client/client.h"
#include "fuzz/fuzz_check.h"
#include "testkit/testkit.h"

namespace {

// Live heap bytes, kept by the allocator hooks, and the highest value seen.
std::atomic<std::int64_t> liveBytes{0};
std::atomic<std::int64_t> peakBytes{0};

void onMalloc(const volatile void*, std::size_t size) {
  const std::int64_t now = liveBytes += static_cast<std::int64_t>(size);
  std::int64_t peak = peakBytes.load(std::memory_order_relaxed);
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
}

void onFree(const volatile void* p) {
  if (p != nullptr && __sanitizer_get_ownership(const_cast<const void*>(p))) {
    liveBytes -=
        static_cast<std::int64_t>(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
  }
}

// The most the client may hold at once beyond what it held before. Its worst
// case by design is a Board block of 64 lines at the 64 KiB limit for server
// lines, kept and joined twice: about 13 MiB. A stream can be longer than the bound, so a
// client that keeps what it reads without limit is caught.
constexpr std::int64_t MemoryBound = 24 << 20;
constexpr std::size_t MaxStream = 64 << 20;
constexpr int WaitMs = 10000;

int listener = -1;
int listenPort = 0;

void openListener() {
  listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  FUZZ_CHECK(listener >= 0, "socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
  FUZZ_CHECK(listen(listener, 16) == 0, "listen");
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  listenPort = ntohs(addr.sin_port);
}

bool waitFor(int fd, short events) {
  return chess::testkit::PollFor(fd, events, WaitMs);
}

// Sends `text`; false once the client has stopped taking data.
bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    if (!waitFor(fd, POLLOUT)) return false;
    const ssize_t n = send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct ServerSide {
  std::string firstBytes;  // the first bytes the client sent
  bool accepted = false;
  bool clientClosed = false;
};

// The scripted server's one session: the stream, the end of it, and then
// everything the client sends until it closes.
void serve(const std::string& head, std::string_view tail, std::size_t repeats, bool reset,
           ServerSide& out) {
  if (!waitFor(listener, POLLIN)) return;
  const int conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (conn < 0) return;
  out.accepted = true;
  bool open = sendAll(conn, head);
  for (std::size_t i = 0; open && i < repeats; ++i) open = sendAll(conn, tail);
  if (reset) {
    linger hard{1, 0};
    setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close(conn);
    out.clientClosed = true;
    return;
  }
  shutdown(conn, SHUT_WR);
  char buf[4096];
  while (waitFor(conn, POLLIN)) {
    const ssize_t n = recv(conn, buf, sizeof buf, 0);
    if (n <= 0) {
      out.clientClosed = true;
      break;
    }
    if (out.firstBytes.size() < 64) out.firstBytes.append(buf, static_cast<std::size_t>(n));
  }
  // The client has gone: a reset now costs nothing and leaves no TIME_WAIT.
  linger hard{1, 0};
  setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close(conn);
}

int memoryFile(std::string_view content) {
  const int fd = memfd_create("client-fuzz", MFD_CLOEXEC);
  FUZZ_CHECK(fd >= 0, "memfd_create");
  std::string_view rest = content;
  while (!rest.empty()) {
    const ssize_t n = write(fd, rest.data(), rest.size());
    FUZZ_CHECK(n > 0, "write to memfd");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  lseek(fd, 0, SEEK_SET);
  return fd;
}

std::string readFile(int fd) {
  std::string all;
  lseek(fd, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
    all.append(buf, static_cast<std::size_t>(n));
  return all;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  openListener();
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::uint8_t flags = input.ConsumeIntegral<std::uint8_t>();
  const bool reset = flags & 1;
  const std::size_t extraLines = input.ConsumeIntegral<std::uint8_t>();
  std::string console = input.ConsumeRandomLengthString(256);
  for (std::size_t i = 0; i < extraLines; ++i) console += "e2e4\n";
  const std::string head = input.ConsumeRandomLengthString(2048);
  const std::string tail = input.ConsumeRemainingBytesAsString();
  std::size_t repeats = tail.empty() ? 0 : std::size_t{1} << ((flags >> 1) & 15);
  repeats = std::min(repeats, tail.empty() ? 0 : MaxStream / tail.size() + 1);

  const int in = memoryFile(console);
  const int out = memoryFile("");
  ServerSide server;
  std::thread scripted(serve, head, std::string_view(tail), repeats, reset, std::ref(server));

  const std::string addr = "127.0.0.1:" + std::to_string(listenPort);
  const std::int64_t before = liveBytes.load();
  peakBytes = before;
  const bool connected = chess::RunClient(addr, in, out);
  const std::int64_t peak = peakBytes.load() - before;
  scripted.join();

  const std::string printed = readFile(out);
  close(in);
  close(out);
  // For looking at one input: CLIENT_FUZZER_SHOW=1 client_fuzzer FILE.
  if (std::getenv("CLIENT_FUZZER_SHOW")) std::fprintf(stderr, "%s", printed.c_str());
  FUZZ_CHECK(connected && server.accepted, "the client did not connect\n" + printed);
  FUZZ_CHECK(server.clientClosed, "the client did not close its connection");
  FUZZ_CHECK(peak < MemoryBound, "the client held " + std::to_string(peak) + " bytes at once");
  const std::string connectedLine = "Connected to " + addr + "\n";
  FUZZ_CHECK(printed.starts_with(connectedLine), "output starts " + printed.substr(0, 200));
  FUZZ_CHECK(
      printed.ends_with("Goodbye!\n") || printed.ends_with("Failed to join a game.\n"),
      "output ends " + printed.substr(printed.size() - std::min<std::size_t>(printed.size(), 200)));
  // Whatever the server sent, nothing reaches the terminal that could drive it.
  const auto control = std::find_if(printed.begin(), printed.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F;
  });
  FUZZ_CHECK(control == printed.end(),
             "the client printed control byte " + std::to_string(static_cast<unsigned char>(
                                                      control == printed.end() ? 0 : *control)));
  FUZZ_CHECK(reset || server.firstBytes.starts_with("HELLO\n"),
             "the client's first line was not HELLO: " + server.firstBytes);
  return 0;
}
