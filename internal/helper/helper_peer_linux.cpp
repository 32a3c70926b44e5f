// The peer of a helper connection, as the kernel saw it connect.
#include <sys/socket.h>

#include <cerrno>

#include "internal/helper/helperd.h"

namespace orvanel::helper {

base::Result<HelperPeer> socketPeer(int fd) {
  struct sockaddr_storage ss {};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 || ss.ss_family != AF_UNIX)
    return base::Fail("not a Unix socket");
  struct ucred cred {};
  socklen_t clen = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &clen) != 0)
    return base::Failf("getsockopt SO_PEERCRED: {}", base::ErrnoText(errno));
  return HelperPeer{static_cast<int>(cred.uid), static_cast<int>(cred.pid)};
}

}  // namespace orvanel::helper
