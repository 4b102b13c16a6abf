/*
 * Recognises a PROXY protocol header at the start of a connection and removes it from the socket.
 * The parsers keep no state: given all the bytes so far, parseProxyHeader picks a version by its
 * opening bytes and passes them to parseV1 or parseV2. The socket loop peeks, parses what it has
 * gathered, consumes what belongs to the header and goes round again while the answer is
 * Incomplete.
 */
#include "server/proxy_header.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "server/async.h"

namespace chess {

namespace {

// The length is given because the fifth byte is NUL: built from the bare literal, the view would
// end after four bytes.
constexpr std::string_view V2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};
constexpr std::string_view V1Prefix = "PROXY ";
constexpr std::size_t V1MaxBytes = 107;  // CR LF included

ProxyHeader invalid() {
  return {ProxyHeader::State::Invalid, 0, std::nullopt};
}

ProxyHeader incomplete() {
  return {ProxyHeader::State::Incomplete, 0, std::nullopt};
}

// Needs two bytes in `at`. Going through unsigned char keeps a byte of 0x80 or more from turning
// negative: 0x1F 0x90 gives 8080.
std::uint16_t bigEndian16(std::string_view at) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(at[0]) << 8) |
                                    static_cast<unsigned char>(at[1]));
}

ProxyHeader parseV2(std::string_view data) {
  if (data.size() < 16) return incomplete();
  const auto versionCommand = static_cast<unsigned char>(data[12]);
  const auto family = static_cast<unsigned char>(data[13]);
  const std::size_t length = 16 + bigEndian16(data.substr(14));
  if ((versionCommand >> 4) != 2 || (versionCommand & 0xF) > 1) return invalid();
  // Refused from the first 16 bytes, before waiting for the body: readProxyHeader's buffer could
  // not hold it. A length field of 12 makes a 28-byte header.
  if (length > MaxProxyHeaderBytes) return invalid();
  if (data.size() < length) return incomplete();
  ProxyHeader h{ProxyHeader::State::Complete, length, std::nullopt};
  const bool local = (versionCommand & 0xF) == 0;
  const std::string_view body = data.substr(16, length - 16);
  // Returns before the family is examined, so a LOCAL header's addresses are skipped but still
  // counted in its length.
  if (local) return h;
  if (family == 0x11) {  // TCP over IPv4: source, destination, source port, destination port
    // Two 4-byte addresses, then two ports, which puts the source port at offset 8. A longer body
    // is accepted.
    if (body.size() < 12) return invalid();
    asio::ip::address_v4::bytes_type source;
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(body[i]);
    h.Source = asio::ip::tcp::endpoint(asio::ip::address_v4(source), bigEndian16(body.substr(8)));
  } else if (family == 0x21) {  // TCP over IPv6
    if (body.size() < 36) return invalid();
    asio::ip::address_v6::bytes_type source;
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<unsigned char>(body[i]);
    h.Source = asio::ip::tcp::endpoint(asio::ip::address_v6(source), bigEndian16(body.substr(32)));
  }
  return h;
}

// At most five digits, so the sum cannot overflow before the range check. "0" passes, "080" and
// "65536" do not.
std::optional<std::uint16_t> parseV1Port(std::string_view text) {
  if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint32_t port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

ProxyHeader parseV1(std::string_view data) {
  const std::size_t end = data.substr(0, V1MaxBytes).find("\r\n");
  if (end == std::string_view::npos) {
    // A line feed alone, or a line too long, can never become a header.
    if (data.size() >= V1MaxBytes || data.find('\n') != std::string_view::npos) return invalid();
    return incomplete();
  }
  std::vector<std::string_view> fields;
  std::string_view line = data.substr(0, end);
  // Two blanks in a row yield an empty field, which upsets the count of six below. For the last
  // field `blank` is npos and substr clamps the huge count to the end of the line.
  for (std::size_t at = 0;;) {
    const std::size_t blank = line.find(' ', at);
    fields.push_back(line.substr(at, blank - at));
    if (blank == std::string_view::npos) break;
    at = blank + 1;
  }
  ProxyHeader h{ProxyHeader::State::Complete, end + 2, std::nullopt};
  // Tested before the field count, since "PROXY UNKNOWN" alone is valid: its Length is 13 + 2 =
  // 15.
  if (fields.size() >= 2 && fields[1] == "UNKNOWN") return h;  // the rest is to be ignored
  if (fields.size() != 6 || (fields[1] != "TCP4" && fields[1] != "TCP6")) return invalid();
  asio::error_code ec;
  const asio::ip::address source = asio::ip::make_address(std::string(fields[2]), ec);
  if (ec) return invalid();
  const asio::ip::address destination = asio::ip::make_address(std::string(fields[3]), ec);
  if (ec) return invalid();
  const bool v4 = fields[1] == "TCP4";
  if (source.is_v4() != v4 || destination.is_v4() != v4) return invalid();
  const std::optional<std::uint16_t> sourcePort = parseV1Port(fields[4]);
  // The destination port is checked but not kept.
  if (!sourcePort || !parseV1Port(fields[5])) return invalid();
  h.Source = asio::ip::tcp::endpoint(source, *sourcePort);
  return h;
}

}  // namespace

ProxyHeader parseProxyHeader(std::string_view data) {
  // Compares just the bytes present, so a short prefix, even an empty one, is Incomplete. The two
  // openings differ in their first byte, so other data matches at most one.
  const std::size_t v2Seen = std::min(data.size(), V2Signature.size());
  if (data.substr(0, v2Seen) == V2Signature.substr(0, v2Seen)) {
    return data.size() < V2Signature.size() ? incomplete() : parseV2(data);
  }
  const std::size_t v1Seen = std::min(data.size(), V1Prefix.size());
  if (data.substr(0, v1Seen) == V1Prefix.substr(0, v1Seen)) {
    return data.size() < V1Prefix.size() ? incomplete() : parseV1(data);
  }
  return invalid();
}

asio::awaitable<ProxyHeader> readProxyHeader(asio::ip::tcp::socket& conn) {
  // Look at what has come without taking it, and take exactly the header once
  // it is whole. Bytes of a header still incomplete are taken at once (they
  // are all header), so that the next wait sleeps until more arrive.
  std::string taken;
  std::array<char, MaxProxyHeaderBytes> chunk;
  for (;;) {
    ProxyHeader failed = invalid();
    failed.NothingSent = taken.empty();
    auto [ec] = co_await conn.async_wait(asio::ip::tcp::socket::wait_read, asTuple);
    if (ec) co_return failed;
    // The size asked for stays above zero, because an Incomplete header is shorter than the
    // buffer. A result of 0 therefore means the peer closed.
    const ssize_t n =
        ::recv(conn.native_handle(), chunk.data(), chunk.size() - taken.size(), MSG_PEEK);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) co_return failed;
    const std::string seen = taken + std::string(chunk.data(), static_cast<std::size_t>(n));
    const ProxyHeader header = parseProxyHeader(seen);
    if (header.What == ProxyHeader::State::Invalid) co_return header;
    // Length counts from the header's first byte, including bytes taken in earlier rounds: with 20
    // taken and a Length of 28, 8 more are read and the rest stays for the client's first line.
    const std::size_t take = header.What == ProxyHeader::State::Complete
                                 ? header.Length - taken.size()
                                 : static_cast<std::size_t>(n);
    // Already in the socket's buffer (just seen), so these reads do not wait.
    for (std::size_t got = 0; got < take;) {
      const ssize_t r = ::recv(conn.native_handle(), chunk.data(), take - got, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) co_return invalid();
      taken.append(chunk.data(), static_cast<std::size_t>(r));
      got += static_cast<std::size_t>(r);
    }
    if (header.What == ProxyHeader::State::Complete) co_return header;
  }
}

}  // namespace chess
