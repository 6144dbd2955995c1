/*
 * Opens a TCP connection to the URL's IPv4 host and port, sends one DESCRIBE with CSeq 1 and
 * returns the status code of the first complete RTSP response. After the connection succeeds, the
 * socket is closed on every path.
 */
#include "DescribeVisit.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "BenchClock.h"
#include "RtspReader.h"
#include "RtspUrl.h"

namespace {

int connectTo(const RtspUrl& parts, std::string& error) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(parts.port);
    // There is no name lookup, so a host name fails here.
    if (inet_pton(AF_INET, parts.host.c_str(), &address.sin_addr) != 1) {
        error = "host must be an IPv4 address";
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    // A failed connect closes the socket, so the caller gets either an open descriptor or -1.
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + strerror(errno);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Reads until one response is complete or the deadline passes.
int readStatus(int fd, int64_t deadlineMono, std::string& error) {
    RtspReader reader;
    RtspMessage message;
    uint8_t channel = 0;
    ByteSpan packet;
    for (;;) {
        // The time left is recomputed on each round, so many small reads still stop at the
        // deadline. The poll timeout is rounded up by 1 ms so it is never 0 while time remains.
        int64_t left = deadlineMono - monoMicros();
        pollfd waiting{fd, POLLIN, 0};
        if (left <= 0 || poll(&waiting, 1, static_cast<int>(left / 1000) + 1) <= 0) break;
        size_t room = 0;
        uint8_t* into = reader.space(room);
        // A reader with no free space counts as a failed read.
        ssize_t got = room == 0 ? -1 : recv(fd, into, room, 0);
        if (got <= 0) break;
        reader.commit(static_cast<size_t>(got));
        RtspReader::Item item = reader.next(message, channel, packet);
        if (item == RtspReader::Item::Message) return message.statusCode();
        // Any other item keeps the loop reading.
        if (item == RtspReader::Item::Error) break;
    }
    error = "no answer to DESCRIBE";
    return -1;
}

}  // namespace

int describeVisit(const std::string& url, double timeoutS, std::string& error) {
    RtspUrl parts;
    if (!parseRtspUrl(url, parts)) {
        error = "bad URL " + url;
        return -1;
    }
    int fd = connectTo(parts, error);
    if (fd < 0) return -1;
    std::string request = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nUser-Agent: nerivo-load\r\n"
                          "Accept: application/sdp\r\n\r\n";
    int status = -1;
    // MSG_NOSIGNAL makes a closed peer give an error return instead of SIGPIPE. A short send
    // counts as a failure.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = "cannot send DESCRIBE";
    } else {
        status = readStatus(fd, monoMicros() + static_cast<int64_t>(timeoutS * 1e6), error);
    }
    close(fd);
    return status;
}
