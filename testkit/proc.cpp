// A process's descriptors, memory and limits, from /proc; scratch directories
// and files.
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "testkit/testkit.h"

namespace chess::testkit {

namespace {

// The first number on the line of /proc/PID/`file` that starts with `key`, or -1.
std::int64_t numberAfter(long pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with(key)) continue;
    // The unit and later columns are ignored: "VmRSS: 5120 kB" gives 5120, and in a limits row the
    // first number is the soft limit, which stands before the hard one.
    const std::size_t digits = line.find_first_of("0123456789");
    return digits == std::string::npos ? -1 : std::strtoll(line.c_str() + digits, nullptr, 10);
  }
  return -1;
}

}  // namespace

// Memory and descriptors are read one after the other, so for a busy process the two figures are
// not one snapshot.
Usage UsageOf(pid_t pid) {
  Usage u;
  if (DIR* d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
    u.fds = 0;
    while (dirent* e = ::readdir(d)) {
      // Skips "." and "..". When pid is the calling process, the count includes the descriptor
      // opendir itself holds.
      if (e->d_name[0] != '.') ++u.fds;
    }
    ::closedir(d);
  }
  u.rssKiB = ReadRssKiB(pid);
  return u;
}

std::string Describe(const Usage& u) {
  return std::to_string(u.fds) + " fds, " + std::to_string(u.rssKiB) + " KiB resident";
}

std::int64_t ReadRssKiB(long pid) {
  // A zombie has no VmRSS line, so it gives -1.
  return numberAfter(pid, "status", "VmRSS:");
}

std::int64_t OpenFileLimitOf(pid_t pid) {
  return numberAfter(pid, "limits", "Max open files");
}

double ReadCpuSeconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name is in parentheses and may hold spaces: count from the last ')'.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  // Skips ")" and the space after it, so the first token read is the state.
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; fields >> field; ++i) {  // field 3 is the state
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) {
      stime = std::atoll(field.c_str());
      break;
    }
  }
  if (utime < 0 || stime < 0) return -1;
  // Both times are in clock ticks: 250 user and 50 system at 100 ticks a second give 3.0.
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Lifts the soft limit to the hard one for this process and children forked later, and returns the
// soft limit then in force, or 0 if it can't be read.
rlim_t RaiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur;
}

TempDir::TempDir() {
  char name[] = "/tmp/chess-test-XXXXXX";
  // mkdtemp fills in the X's in place; on failure Path stays empty, which the destructor checks
  // before removing anything.
  if (::mkdtemp(name) != nullptr) Path = name;
}

TempDir::~TempDir() {
  std::error_code ignored;
  if (!Path.empty()) std::filesystem::remove_all(Path, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  // A file that can't be opened reads as "", just like an empty one.
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace chess::testkit
