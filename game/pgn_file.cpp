// The file a game is kept in: checked before the game, emptied only when the
// game is written into it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "game/game.h"

namespace chess {

Expected<PgnFile> OpenPgnFile(const std::string& path) {
  PgnFile file;
  file.Path = path;
  file.Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  file.Created = file.Fd >= 0;
  // There already (or a link to a file still to be made): opened as it is.
  if (file.Fd < 0 && errno == EEXIST) {
    file.Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  }
  if (file.Fd < 0) {
    return {{}, Error{"cannot write " + path + ": " + std::strerror(errno)}};
  }
  return {std::move(file), std::nullopt};
}

std::optional<Error> WritePgnFile(PgnFile& file, std::string_view text) {
  if (file.Fd < 0) return Error{file.Path + ": " + std::strerror(EBADF)};
  int err = 0;  // the first failure's errno
  // Only a regular file has contents to replace (a terminal or /dev/full has none).
  struct stat st {};
  if (::fstat(file.Fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(file.Fd, 0) != 0) {
    err = errno;
  }
  for (std::string_view rest = text; err == 0 && !rest.empty();) {
    const ssize_t n = ::write(file.Fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
    } else {
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  if (::close(file.Fd) != 0 && err == 0) err = errno;
  file.Fd = -1;
  if (err != 0) return Error{file.Path + ": " + std::strerror(err)};
  return std::nullopt;
}

void DiscardPgnFile(PgnFile& file) {
  if (file.Fd < 0) return;
  ::close(file.Fd);
  file.Fd = -1;
  if (file.Created) ::unlink(file.Path.c_str());
}

}  // namespace chess
