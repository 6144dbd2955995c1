/*
 * Runs the listening side of the server and its bookkeeping. Each readiness event on the listening
 * socket calls acceptConnections, which wraps every accepted socket in an RTSPClientConnection
 * kept in fConnections by serial id. Registered media sessions live in fSessions by stream name;
 * holds and client-session references decide in sessionUnreferenced when one is closed. Client
 * sessions live in fClientSessions by random id, TCP-streamed tracks in fTCPStreams by socket
 * number, and HTTP tunnels in fTunnels by cookie. connectionDeleted and clientSessionDeleted
 * remove entries from these maps.
 */
#include "rtsp/RTSPServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <ctime>

#include "log/Log.h"
#include "rtsp/RTSPClientConnection.h"
#include "rtsp/RTSPClientSession.h"
#include "rtsp/ServerMediaSession.h"
#include "rtp/SocketBuffers.h"
#include "rtsp/SocketUtil.h"

namespace {

// Passed to listen() as the length of the queue of connections not yet accepted.
constexpr int kListenBacklog = 20;
// Connections accepted per readiness event, so a flood cannot starve the loop.
constexpr int kMaxAcceptsPerEvent = 64;

}  // namespace

int RTSPServer::setUpOurSocket(UsageEnvironment& env, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        env.setResultErrMsg("unable to create stream socket: ");
        return -1;
    }
    // A host restarted after a crash gets its port back at once: connections
    // the dead process left in FIN_WAIT or TIME_WAIT do not block the bind
    // (they hold it for up to a minute otherwise). A second listener on the
    // port is still refused.
    const int reuse = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0) {
        env.setResultErrMsg("setsockopt(SO_REUSEADDR) error: ");
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // errno is copied before snprintf, which may itself change errno, so the message reports
        // the bind failure.
        int err = errno;
        char text[64];
        snprintf(text, sizeof text, "bind() error (port number: %u): ", port);
        env.setResultErrMsg(text, err);
        ::close(fd);
        return -1;
    }
    if (listen(fd, kListenBacklog) != 0) {
        env.setResultErrMsg("listen() failed: ");
        ::close(fd);
        return -1;
    }
    // The result is not checked, so a refused increase leaves the socket's default send buffer.
    increaseSendBufferTo(env, fd, kSocketSendBufferSize);
    return fd;
}

RTSPServer* RTSPServer::createNew(UsageEnvironment& env, int ourSocket, uint16_t port,
                                  UserAuthenticationDatabase* authDatabase,
                                  unsigned reclamationSeconds) {
    // The -1 of a failed setUpOurSocket can be passed straight in: no server is made and null
    // comes back.
    if (ourSocket < 0) return nullptr;
    // With nothrow, a failed allocation also yields null rather than an exception.
    return new (std::nothrow) RTSPServer(env, ourSocket, port, authDatabase, reclamationSeconds);
}

RTSPServer::RTSPServer(UsageEnvironment& env, int ourSocket, uint16_t port,
                       UserAuthenticationDatabase* authDatabase, unsigned reclamationSeconds)
    : Medium(env),
      fServerSocket(ourSocket),
      fPort(port),
      fAuthDB(authDatabase),
      fReclamationSeconds(reclamationSeconds) {
    // From here on each readable event on the listening socket calls acceptConnections.
    env.taskScheduler().setBackgroundHandling(fServerSocket, SOCKET_READABLE,
                                              incomingConnectionHandler, this);
}

RTSPServer::~RTSPServer() {
    // Set first: addClientConnection and addServerMediaSession refuse work while it is set, and
    // unregisterSession skips the removal hook.
    fDestroying = true;
    // A resume task still pending from a paused accept must not fire into a destroyed server.
    envir().taskScheduler().unscheduleDelayedTask(fAcceptResumeTask);
    envir().taskScheduler().disableBackgroundHandling(fServerSocket);
    ::close(fServerSocket);

    // Client sessions first: ending their streams needs the connections' sockets.
    while (!fClientSessions.empty()) delete fClientSessions.begin()->second;
    while (!fConnections.empty()) delete fConnections.begin()->second;
    // Each delete above must remove its own map entry, or those loops would never end. Any
    // TCP-stream entries left over are then dropped without ending their streams.
    fTCPStreams.clear();
    while (!fSessions.empty()) {
        ServerMediaSession* session = fSessions.begin()->second;
        // The session is erased and marked unregistered before Medium::close, so the table never
        // holds a closed session.
        fSessions.erase(fSessions.begin());
        session->fRegistered = false;
        Medium::close(session);
    }
}

void RTSPServer::incomingConnectionHandler(void* clientData, int /*mask*/) {
    static_cast<RTSPServer*>(clientData)->acceptConnections();
}

void RTSPServer::acceptConnections() {
    // At most 64 accepts per readiness event; connections still queued are left for later events.
    for (int i = 0; i < kMaxAcceptsPerEvent; ++i) {
        sockaddr_in clientAddr{};
        socklen_t length = sizeof clientAddr;
        int fd = accept4(fServerSocket, reinterpret_cast<sockaddr*>(&clientAddr), &length,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            // Only running out of descriptors or memory pauses accepting, because retrying at once
            // would fail the same way while the queue stays readable.
            if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
                pauseAccepting(err);
            }
            return;  // EAGAIN, or an error of that one connection
        }
        // This is the first successful accept after a pause episode: recovery is logged once and
        // the episode log is re-armed.
        if (fAcceptTroubleLogged) {
            fAcceptTroubleLogged = false;
            Log_Write(LOG_WARN, "RTSP server accepts connections again\n");
        }
        // A connection over the limit is accepted and then reset, so it does not stay queued. With
        // the default limit of 4096 and 4096 open, the next one is refused.
        if (fConnections.size() >= fMaxConnections) {
            refuseConnection(fd);
            continue;
        }
        // Back below the limit, so the next refusal episode logs once more.
        fLimitLogged = false;
        // Media goes out in batches as it comes; Nagle would hold a batch
        // back until the previous one is acknowledged.
        int noDelay = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof noDelay);
        increaseSendBufferTo(envir(), fd, kSocketSendBufferSize);
        // On failure no connection took the socket, so it is closed here.
        if (addClientConnection(fd, clientAddr) == nullptr) ::close(fd);
    }
}

void RTSPServer::refuseConnection(int socketNum) {
    if (!fLimitLogged) {
        fLimitLogged = true;
        Log_Write(LOG_WARN, "RTSP connection refused: %zu connections open (the limit)\n",
                  fConnections.size());
    }
    // Reset rather than closed: nothing lingers for a connection never served.
    linger abort{1, 0};
    setsockopt(socketNum, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(socketNum);
}

void RTSPServer::pauseAccepting(int err) {
    if (!fAcceptTroubleLogged) {
        fAcceptTroubleLogged = true;
        Log_Write(LOG_WARN, "RTSP server cannot accept connections (%s): retrying every %u ms\n",
                  strerror(err), kAcceptPauseMs);
    }
    TaskScheduler& scheduler = envir().taskScheduler();
    // The listening socket stops reporting readiness until resumeAccepting enables it again. The
    // delay is given in microseconds, so 100 ms becomes 100000.
    scheduler.disableBackgroundHandling(fServerSocket);
    scheduler.rescheduleDelayedTask(fAcceptResumeTask, int64_t{kAcceptPauseMs} * 1000,
                                    resumeAccepting, this);
}

void RTSPServer::resumeAccepting(void* clientData) {
    auto* server = static_cast<RTSPServer*>(clientData);
    // Cleared first so the destructor does not unschedule a task that has already run.
    server->fAcceptResumeTask = nullptr;
    server->envir().taskScheduler().setBackgroundHandling(
        server->fServerSocket, SOCKET_READABLE, incomingConnectionHandler, server);
}

RTSPClientConnection* RTSPServer::addClientConnection(int socketNum, sockaddr_in const& clientAddr) {
    // No new connection is made during destruction; the caller keeps the socket and closes it.
    if (fDestroying) return nullptr;
    RTSPClientConnection* connection = RTSPClientConnection::createNew(*this, socketNum, clientAddr);
    if (connection == nullptr) return nullptr;
    try {
        fConnections.emplace(connection->connectionId(), connection);
    } catch (const std::bad_alloc&) {
        // The socket is taken back before delete so that, as with any null return, the caller
        // still owns it and closes it.
        connection->releaseSocket();
        delete connection;
        return nullptr;
    }
    return connection;
}

void RTSPServer::connectionDeleted(RTSPClientConnection* connection) {
    auto it = fConnections.find(connection->connectionId());
    // The entry is erased only when its id still maps to this very connection.
    if (it != fConnections.end() && it->second == connection) fConnections.erase(it);
}

void RTSPServer::noteConnectionActivity(uint64_t connectionId) {
    auto it = fConnections.find(connectionId);
    // Ids of connections already gone are ignored.
    if (it != fConnections.end()) it->second->noteActivity();
}

// ---- registered sessions ----

ServerMediaSession* RTSPServer::lookupServerMediaSession(char const* streamName,
                                                         bool /*isFirstLookupInSession*/) {
    // The flag is ignored: every lookup is the same exact name search.
    return findRegisteredSession(streamName);
}

ServerMediaSession* RTSPServer::findRegisteredSession(char const* streamName) const {
    // Checked first because the map key is built as a std::string from the name.
    if (streamName == nullptr) return nullptr;
    auto it = fSessions.find(streamName);
    return it == fSessions.end() ? nullptr : it->second;
}

void RTSPServer::addServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr || fDestroying) return;
    ServerMediaSession* existing = findRegisteredSession(session->streamName());
    // Adding the session that is already registered does nothing, and no hook fires.
    if (existing == session) return;
    // Another session under the same name is unregistered first, and closed at once if nothing
    // references or holds it.
    if (existing != nullptr) removeServerMediaSession(existing);
    fSessions[session->streamName()] = session;
    session->fRegistered = true;
    serverMediaSessionAdded(session);
}

void RTSPServer::removeServerMediaSession(char const* streamName) {
    removeServerMediaSession(findRegisteredSession(streamName));
}

void RTSPServer::removeServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr) return;
    unregisterSession(session);
    sessionUnreferenced(session);
}

void RTSPServer::unregisterSession(ServerMediaSession* session) {
    // A session already out of the table is left alone, so the removal hook fires at most once per
    // registration.
    if (!session->fRegistered) return;
    auto it = fSessions.find(session->streamName());
    // The entry is erased only if it is this session, not a newer one registered under the same
    // name.
    if (it != fSessions.end() && it->second == session) fSessions.erase(it);
    session->fRegistered = false;
    if (!fDestroying) serverMediaSessionRemoved(session);
}

void RTSPServer::closeAllClientSessionsForServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr) return;
    // Held so that it outlives the loop even when its count drops to 0.
    holdSession(session);
    // Ids are collected before any delete so the map is not walked while entries are removed. An
    // id already gone looks up as null, which delete ignores.
    std::vector<uint32_t> ids;
    for (auto& entry : fClientSessions) {
        if (entry.second->serverMediaSession() == session) ids.push_back(entry.first);
    }
    for (uint32_t id : ids) delete lookupClientSession(id);
    releaseSession(session);
}

void RTSPServer::deleteServerMediaSession(ServerMediaSession* session) {
    if (session == nullptr) return;
    // Holding across both steps means the inner release only brings the hold count back to 1. The
    // session can then close only at the final release, after it has been unregistered: the hold
    // count goes 0, 1, 2, 1, 0.
    holdSession(session);
    closeAllClientSessionsForServerMediaSession(session);
    unregisterSession(session);
    releaseSession(session);
}

void RTSPServer::sessionUnreferenced(ServerMediaSession* session) {
    // Either a client-session reference or a hold keeps the session.
    if (session->fReferenceCount != 0 || session->fHoldCount != 0) return;
    // Nothing uses the session any more: it goes at once, unless it is still
    // registered and was never set up (only described).
    if (session->fRegistered && !session->fHasBeenSetUp) return;
    // Reached when the session is unregistered, or registered and set up at least once. A
    // registered stream whose last client session has just ended is therefore closed too.
    unregisterSession(session);
    Medium::close(session);
}

void RTSPServer::holdSession(ServerMediaSession* session) { ++session->fHoldCount; }

void RTSPServer::releaseSession(ServerMediaSession* session) {
    // The count never goes below 0, so an extra release only checks again whether the session can
    // go.
    if (session->fHoldCount > 0) --session->fHoldCount;
    sessionUnreferenced(session);
}

// Default hooks do nothing; subclasses may override them.
void RTSPServer::serverMediaSessionAdded(ServerMediaSession* /*session*/) {}
void RTSPServer::serverMediaSessionRemoved(ServerMediaSession* /*session*/) {}

UserAuthenticationDatabase* RTSPServer::setAuthenticationDatabase(UserAuthenticationDatabase* db) {
    UserAuthenticationDatabase* previous = fAuthDB;
    fAuthDB = db;
    return previous;
}

// ---- access-check hooks ----

bool RTSPServer::specialClientAccessCheck(int /*clientSocket*/, sockaddr_in const& /*clientAddr*/,
                                          char const* /*urlSuffix*/) {
    // Default: every client is allowed.
    return true;
}

bool RTSPServer::specialClientUserAccessCheck(int /*clientSocket*/,
                                              sockaddr_in const& /*clientAddr*/,
                                              char const* /*urlSuffix*/,
                                              char const* /*username*/) {
    return true;
}

UserAuthenticationDatabase* RTSPServer::getAuthenticationDatabaseForCommand(
    char const* /*cmdName*/) {
    return fAuthDB;
}

// ---- client sessions ----

void RTSPServer::setSessionIdSeed(uint32_t seed) {
    // Replaces the random source for all later ids; the same seed gives the same sequence of ids.
    fSessionIdSequence = std::make_unique<std::mt19937>(seed);
}

uint32_t RTSPServer::nextSessionId() {
    if (fSessionIdSequence != nullptr) return static_cast<uint32_t>((*fSessionIdSequence)());
    uint32_t id = 0;
    // A short read or an error falls back to a time-seeded generator that is shared by every call
    // and every server in the process.
    if (getrandom(&id, sizeof id, 0) != static_cast<ssize_t>(sizeof id)) {
        // No random source: still unique, only less hard to guess.
        static std::mt19937 fallback{static_cast<uint32_t>(time(nullptr))};
        id = static_cast<uint32_t>(fallback());
    }
    return id;
}

RTSPClientSession* RTSPServer::createClientSession(uint64_t ownerConnectionId) {
    uint32_t id;
    // Draws again until the id is non-zero and not in use; uniqueness comes from this check, not
    // from the source.
    do {
        id = nextSessionId();
    } while (id == 0 || fClientSessions.count(id) != 0);
    RTSPClientSession* session = RTSPClientSession::createNew(*this, id, ownerConnectionId);
    // The session is entered only on success, so a failed createNew leaves no entry.
    if (session != nullptr) fClientSessions[id] = session;
    return session;
}

RTSPClientSession* RTSPServer::lookupClientSession(uint32_t sessionId) const {
    auto it = fClientSessions.find(sessionId);
    return it == fClientSessions.end() ? nullptr : it->second;
}

void RTSPServer::clientSessionDeleted(uint32_t sessionId) { fClientSessions.erase(sessionId); }

// ---- TCP-streamed tracks ----

void RTSPServer::registerTCPStream(int socketNum, uint32_t sessionId, unsigned trackNum) {
    // A socket may carry several tracks; the same session and track on the same socket is stored
    // once.
    auto range = fTCPStreams.equal_range(socketNum);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.sessionId == sessionId && it->second.trackNum == trackNum) return;
    }
    fTCPStreams.emplace(socketNum, TCPStreamEntry{sessionId, trackNum});
}

void RTSPServer::unregisterTCPStream(int socketNum, uint32_t sessionId, unsigned trackNum) {
    auto range = fTCPStreams.equal_range(socketNum);
    // Every matching entry is removed, and the iterator advances through erase's result so no
    // entry is skipped.
    for (auto it = range.first; it != range.second;) {
        if (it->second.sessionId == sessionId && it->second.trackNum == trackNum) {
            it = fTCPStreams.erase(it);
        } else {
            ++it;
        }
    }
}

void RTSPServer::endTCPStreams(int socketNum) {
    // Collected first: ending a stream may delete its session, which edits
    // the table.
    std::vector<TCPStreamEntry> entries;
    auto range = fTCPStreams.equal_range(socketNum);
    for (auto it = range.first; it != range.second; ++it) entries.push_back(it->second);
    fTCPStreams.erase(socketNum);
    for (const TCPStreamEntry& entry : entries) {
        RTSPClientSession* session = lookupClientSession(entry.sessionId);
        // Sessions already gone are skipped.
        if (session != nullptr) session->endStreamOnClosedSocket(entry.trackNum, socketNum);
    }
    // Tracks set up on the socket but never played keep their session until
    // it times out, but not a stream towards a socket number that may be
    // handed out again.
    for (auto& entry : fClientSessions) entry.second->dropStreamsOnSocket(socketNum);
}

// ---- HTTP tunnels ----

bool RTSPServer::registerTunnel(std::string const& cookie, RTSPClientConnection* getConnection) {
    // A cookie already in use is refused (false) and stays with the first GET connection.
    return fTunnels.emplace(cookie, getConnection).second;
}

RTSPClientConnection* RTSPServer::lookupTunnel(std::string const& cookie) const {
    auto it = fTunnels.find(cookie);
    return it == fTunnels.end() ? nullptr : it->second;
}

void RTSPServer::unregisterTunnel(std::string const& cookie, RTSPClientConnection* getConnection) {
    auto it = fTunnels.find(cookie);
    // Only the connection that registered the cookie can remove it.
    if (it != fTunnels.end() && it->second == getConnection) fTunnels.erase(it);
}

// ---- URLs ----

std::string RTSPServer::rtspURLPrefix(int clientSocket) const {
    in_addr address{};
    address.s_addr = serverAddressForSocket(clientSocket);
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &address, text, sizeof text);
    char prefix[64];
    snprintf(prefix, sizeof prefix, "rtsp://%s:%u/", text, fPort);
    return prefix;
}

std::string RTSPServer::rtspURL(ServerMediaSession const* session, int clientSocket) const {
    std::string url = rtspURLPrefix(clientSocket);
    // A null session gives just the prefix.
    if (session != nullptr) url += session->streamName();
    return url;
}
