/*
 * Runs one table of address texts through SplitHostPort and compares each outcome, flattened to a
 * single string by show, with the text expected. The rows cover both meanings of an empty port:
 * ":" is port 0 under EmptyPort::Any, while "h:" is a missing port under EmptyPort::Missing.
 * Failures are compared by their message, so the wording of the errors is pinned along with the
 * split.
 */
#include "protocol/address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace chess {
namespace {

std::string show(const Expected<HostPort>& parsed) {
  if (!parsed.ok()) return "error: " + parsed.Err->Message;
  return "host=" + parsed.Value.Host + " port=" + std::to_string(parsed.Value.Port);
}

TEST(SplitHostPort, Table) {
  struct Case {
    std::string addr;
    EmptyPort empty;
    std::string want;
  };
  const EmptyPort any = EmptyPort::Any;
  const EmptyPort missing = EmptyPort::Missing;
  // The order of the checks decides which error a row gets: "[::1]x80" has its bracket but no
  // colon right after it, so its port is missing. ":4294967297" is 2^32 + 1 and would wrap to 1 in
  // 32 bits; the range check after each digit stops it at 429496.
  const std::vector<Case> cases = {
      // As the server takes a listen address.
      {":8080", any, "host= port=8080"},
      {":0", any, "host= port=0"},
      {":", any, "host= port=0"},
      {"127.0.0.1:65535", any, "host=127.0.0.1 port=65535"},
      {"localhost:9000", any, "host=localhost port=9000"},
      {"[::1]:80", any, "host=::1 port=80"},
      {"[::]:1", any, "host=:: port=1"},
      {"[fe80::1%lo]:7", any, "host=fe80::1%lo port=7"},
      {":00080", any, "host= port=80"},
      {"localhost", any, "error: missing port in address"},
      {"[::1]", any, "error: missing port in address"},
      {"[::1]x80", any, "error: missing port in address"},
      {"::1:80", any, "error: too many colons in address"},
      {"[::1:80", any, "error: missing ']' in address"},
      {"a]:80", any, "error: unexpected bracket in address"},
      {":99999", any, "error: invalid port \"99999\""},
      {":65536", any, "error: invalid port \"65536\""},
      {":4294967297", any, "error: invalid port \"4294967297\""},
      {":-1", any, "error: invalid port \"-1\""},
      {":+80", any, "error: invalid port \"+80\""},
      {":http", any, "error: invalid port \"http\""},
      {":80 ", any, "error: invalid port \"80 \""},
      {":8o80", any, "error: invalid port \"8o80\""},
      // As the client and the tools take a server's address.
      {"localhost:8080", missing, "host=localhost port=8080"},
      {":8080", missing, "host= port=8080"},
      {"[]:80", missing, "host= port=80"},
      {"10.0.0.1:0", missing, "host=10.0.0.1 port=0"},
      {"h:65535", missing, "host=h port=65535"},
      {"h:65536", missing, "error: invalid port \"65536\""},
      {"h:", missing, "error: missing port in address"},
      {"[::1]:", missing, "error: missing port in address"},
  };
  // All rows share this line, so the address is added to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(show(SplitHostPort(c.addr, c.empty)), c.want) << c.addr;
}

}  // namespace
}  // namespace chess
