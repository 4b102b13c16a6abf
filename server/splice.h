// The relay's byte copy: the bytes of each relayed player, copied between the
// player's connection and the connection to the node that hosts its room.
//
// One thread with an epoll set of its own carries every pair, each socket
// registered once for the pair's whole life, so that a relayed line costs what
// the kernel needs to move it and no more: no coroutine, strand, timer or
// allocation per line, and one wait serves every pair that has news. While
// lines keep coming, the thread pauses a moment after each pass rather than
// being woken for every line (splice.cpp says why). With
// CopyWay::Splice the bytes go through a pipe with splice(2) and never reach
// user space; a pipe is borrowed from a small pool only while it holds bytes
// (it nearly always empties at once), so a pair costs no descriptors beyond
// its two sockets. Where splice cannot be used (the kernel refuses it for a
// descriptor, or no pipe can be had) the same pair is copied with recv and
// send through one buffer of the thread's. CopyWay::Lines, the server's,
// reads with recv while the bytes come a line or a few at a time, as this
// protocol's do: a short read proves the socket drained, so a line costs two
// calls where a splice pair costs three (in, out, and the one that finds
// nothing more), which measured about a tenth less of the copier's CPU. A read
// that fills the whole buffer starts a burst, carried by splice until the
// socket is drained.
//
// How a pair ends. The near socket is the player's, the far socket the
// room's node's. When the player's stream ends (or the far node stops taking
// bytes), the end is passed on: the far socket is shut for writing, and what
// the room sends still reaches the player. When the far stream ends (the room
// is over), what it sent is written to the player in full, then both sockets
// are closed and `done` is called. A player that takes no byte of that rest
// for FlushLimit is let go the same way.
//
// Thread rules: Copy may be called from any thread; `done` runs on the
// copier's thread, once per pair, and must not block. The process must ignore
// SIGPIPE (the server does): a write to a peer that has gone fails instead.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace chess {

enum class CopyWay { Splice, ReadWrite, Lines };

class RelayCopier {
 public:
  static constexpr std::chrono::seconds FlushLimit{10};

  // Starts the copier's thread.
  explicit RelayCopier(CopyWay way = CopyWay::Lines);
  // Stops the thread; pairs still copying are closed without their `done`.
  ~RelayCopier();
  RelayCopier(const RelayCopier&) = delete;
  RelayCopier& operator=(const RelayCopier&) = delete;

  // Takes both connected sockets (they are made non-blocking) and copies
  // between them until the pair ends, `toNear` first: bytes already read
  // from the far socket.
  void Copy(int nearFd, int farFd, std::string toNear, std::function<void()> done);

  // Test hooks: bytes moved so far by splice and by recv/send.
  std::uint64_t TEST_SplicedBytes() const { return spliced_.load(); }
  std::uint64_t TEST_CopiedBytes() const { return copied_.load(); }

 private:
  struct Worker;
  std::atomic<std::uint64_t> spliced_{0};
  std::atomic<std::uint64_t> copied_{0};
  std::unique_ptr<Worker> worker_;
};

}  // namespace chess
