/*
 * Opens one non-blocking UDP socket bound to a port on every IPv4 interface and sends each
 * outgoing packet to a list of destinations, each tagged with a session id. createNew binds the
 * socket, reads back the bound port and asks for a large send buffer. It then hands the descriptor
 * to the object, which owns it until the destructor closes it. addDestination and
 * removeDestinations edit the list between sends, and output writes one packet to every entry
 * currently in it.
 */
#include "rtp/Groupsock.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <new>

#include "rtp/SocketBuffers.h"

Groupsock* Groupsock::createNew(UsageEnvironment& env, uint16_t port) {
    // Non-blocking, so sendto returns at once instead of waiting when the send buffer is full;
    // close-on-exec keeps the descriptor out of programs this process executes.
    int socketNum = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (socketNum < 0) {
        env.setResultErrMsg("unable to create datagram socket: ");
        return nullptr;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (bind(socketNum, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        char text[64];
        snprintf(text, sizeof text, "bind() error (port number: %u): ", port);
        env.setResultErrMsg(text);
        ::close(socketNum);
        return nullptr;
    }
    socklen_t length = sizeof local;
    // The bound address is read back because with port 0 the kernel picks a free port, and that
    // picked number, not 0, becomes fPort.
    if (getsockname(socketNum, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        env.setResultErrMsg("getsockname() error: ");
        ::close(socketNum);
        return nullptr;
    }
    requestLargeSendBuffer(env, socketNum);
    Groupsock* groupsock = new (std::nothrow) Groupsock(env, socketNum, ntohs(local.sin_port));
    // No object owns the socket when allocation fails, so it is closed here and null is returned.
    if (groupsock == nullptr) ::close(socketNum);
    return groupsock;
}

void Groupsock::requestLargeSendBuffer(UsageEnvironment& env, int socketNum) {
    // One request, whatever the system grants; the reads are for the record.
    getSendBufferSize(env, socketNum);
    int size = static_cast<int>(kRequestedSendBufferSize);
    setsockopt(socketNum, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    getSendBufferSize(env, socketNum);
    getSendBufferSize(env, socketNum);
}

Groupsock::Groupsock(UsageEnvironment& env, int socketNum, uint16_t port)
    : Medium(env), fSocketNum(socketNum), fPort(port) {}

Groupsock::~Groupsock() {
    // Background handling is dropped before the close so the scheduler stops watching a descriptor
    // number the kernel may hand out again.
    envir().taskScheduler().disableBackgroundHandling(fSocketNum);
    ::close(fSocketNum);
}

// address is taken in network byte order and stored as is, while port is in host order and
// converted with htons.
void Groupsock::addDestination(uint32_t address, uint16_t port, unsigned sessionId) {
    // An address and port pair already listed is not added again, whatever sessionId is given; the
    // entry keeps the id it was first added with.
    for (const GroupsockDestination& d : fDestinations) {
        if (d.address.sin_addr.s_addr == address && d.address.sin_port == htons(port)) return;
    }
    GroupsockDestination destination{};
    destination.address.sin_family = AF_INET;
    destination.address.sin_addr.s_addr = address;
    destination.address.sin_port = htons(port);
    destination.sessionId = sessionId;
    try {
        fDestinations.push_back(destination);
    } catch (const std::bad_alloc&) {
        // On allocation failure the list stays unchanged and the caller only learns of it through
        // the environment's error report.
        envir().setResultMsg("Groupsock::addDestination(): out of memory");
        envir().reportBackgroundError();
    }
}

// Drops every entry carrying sessionId; an id with no entries leaves the list as it was.
void Groupsock::removeDestinations(unsigned sessionId) {
    fDestinations.erase(std::remove_if(fDestinations.begin(), fDestinations.end(),
                                       [sessionId](const GroupsockDestination& d) {
                                           return d.sessionId == sessionId;
                                       }),
                        fDestinations.end());
}

bool Groupsock::output(const uint8_t* data, unsigned size) {
    bool ok = true;
    // A failed or short send to one destination does not stop the others; with an empty list
    // nothing is sent and the result is true.
    for (const GroupsockDestination& d : fDestinations) {
        ssize_t sent = sendto(fSocketNum, data, size, 0,
                              reinterpret_cast<const sockaddr*>(&d.address), sizeof d.address);
        if (sent != static_cast<ssize_t>(size)) ok = false;
    }
    return ok;
}
