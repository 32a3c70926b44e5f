// The passphrase question on the controlling terminal: standard input and
// output play no part, so it can be asked while they are redirected.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cmd/orvanel/backup_cmd.h"

namespace orvanel::cmd {

namespace {

// Puts the terminal's old modes back and closes it, however the question ends.
class Terminal {
 public:
  explicit Terminal(int fd) : fd_(fd) {}
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;
  ~Terminal() {
    if (restore_) ::tcsetattr(fd_, TCSANOW, &old_);
    ::close(fd_);
  }
  int fd() const { return fd_; }
  struct termios old_{};
  bool restore_ = false;

 private:
  int fd_;
};

void Put(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

base::Result<std::string> askPassphrase(std::string_view prompt) {
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return base::Failf("no terminal to ask on: {}", std::strerror(errno));
  Terminal tty(fd);
  if (::tcgetattr(fd, &tty.old_) != 0) return base::Failf("no terminal to ask on: {}", std::strerror(errno));
  struct termios quiet = tty.old_;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ICANON | ISIG;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return base::Failf("setting the terminal: {}", std::strerror(errno));
  tty.restore_ = true;
  Put(fd, prompt);
  std::string line;
  int err = 0;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = -1;
      break;
    }
    line += c;
    if (c == '\n') break;
  }
  Put(fd, "\n");
  if (line.empty() && err != 0) {
    return base::Failf("reading the terminal: {}", err < 0 ? "EOF" : std::strerror(err));
  }
  return line;
}

}  // namespace orvanel::cmd
