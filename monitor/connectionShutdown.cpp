/*
 * Finds the connected TCP sockets of this process whose local port is the one given, by walking
 * the descriptors listed under /proc/self/fd, and shuts each down both ways. connectedLocalPort
 * sorts out everything but a connected IPv4 or IPv6 socket, and only shutdowns that succeed are
 * counted.
 */
#include "connectionShutdown.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdlib>

namespace {

// The local port of a connected TCP socket, or -1 for anything else (a file,
// a pipe, a listening or unconnected socket, a local socket).
int connectedLocalPort(int fd)
{
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode))
        return -1;
    sockaddr_storage local{}, peer{};
    socklen_t localSize = sizeof local, peerSize = sizeof peer;
    // getpeername fails on a listening socket, so the listener itself is passed over even though
    // it holds the same port.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localSize) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0)
        return -1;
    if (local.ss_family == AF_INET)
        return ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port);
    return -1;
}

}  // namespace

int shutDownConnectionsOnPort(int localPort)
{
    DIR* fds = opendir("/proc/self/fd");
    if (!fds)
        return 0;
    int count = 0;
    // The directory stream has a descriptor of its own, which the listing also shows.
    const int own = dirfd(fds);
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Entries that are not wholly a number, such as "." and "..", leave end at the start or on
        // a non-digit and are skipped.
        if (end == entry->d_name || *end != '\0' || fd == own)
            continue;
        if (connectedLocalPort(static_cast<int>(fd)) == localPort && shutdown(static_cast<int>(fd), SHUT_RDWR) == 0)
            ++count;
    }
    closedir(fds);
    return count;
}
