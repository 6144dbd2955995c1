/*
 * Implements TCPStreamSocket. A per-environment table, hung on env.groupsockPriv, maps descriptors
 * to objects; it is created with the first object and deleted with the last. send() tries a
 * non-blocking gathered sendmsg and copies only the untaken tail into a backlog vector, whose
 * already-sent prefix is counted by fBacklogHead. updateHandling asks for writability only while
 * that backlog is non-empty, and handleEvent drains it before calling the read handler. A send
 * error, an overflow of the limit or an allocation failure marks the socket failed, discards the
 * backlog and calls streamSocketGone on each attached client; destruction does the same.
 */
#include "rtp/TCPStreamSocket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <unordered_map>

namespace {

// The connections of one environment, hung on env.groupsockPriv while any exists.
struct StreamSocketTable {
    std::unordered_map<int, TCPStreamSocket*> sockets;
};

StreamSocketTable* tableOf(UsageEnvironment& env) {
    return static_cast<StreamSocketTable*>(env.groupsockPriv);
}

// Pieces one sendmsg takes.
#ifdef IOV_MAX
constexpr size_t kMaxPiecesPerCall = IOV_MAX;
#else
// Piece limit per sendmsg when the platform does not define IOV_MAX.
constexpr size_t kMaxPiecesPerCall = 1024;
#endif

size_t bytesOf(const iovec* pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i) total += pieces[i].iov_len;
    return total;
}

// Keeps the existing flags; a failure of either fcntl call reports false.
bool makeNonBlocking(int socketNum) {
    int flags = fcntl(socketNum, F_GETFL, 0);
    return flags >= 0 && fcntl(socketNum, F_SETFL, flags | O_NONBLOCK) == 0;
}

}  // namespace

TCPStreamSocket* TCPStreamSocket::createNew(UsageEnvironment& env, int socketNum,
                                            size_t backlogLimit) {
    if (socketNum < 0) {
        env.setResultMsg("TCPStreamSocket: bad socket number");
        env.reportBackgroundError();
        return nullptr;
    }
    // A descriptor can have only one stream object, because the table maps each descriptor to a
    // single entry.
    if (lookup(env, socketNum) != nullptr) {
        env.setResultMsg("TCPStreamSocket: socket already has a stream object");
        env.reportBackgroundError();
        return nullptr;
    }
    if (!makeNonBlocking(socketNum)) {
        env.setResultErrMsg("TCPStreamSocket: cannot make the socket non-blocking: ");
        env.reportBackgroundError();
        return nullptr;
    }
    StreamSocketTable* table = tableOf(env);
    // A table made here is deleted on every failure path, and it is published in groupsockPriv
    // only after the socket has been inserted.
    bool newTable = table == nullptr;
    if (newTable) {
        table = new (std::nothrow) StreamSocketTable;
        if (table == nullptr) return nullptr;
    }
    TCPStreamSocket* socket = new (std::nothrow) TCPStreamSocket(env, socketNum, backlogLimit);
    if (socket == nullptr) {
        if (newTable) delete table;
        return nullptr;
    }
    try {
        table->sockets.emplace(socketNum, socket);
    } catch (const std::bad_alloc&) {
        delete socket;
        if (newTable) delete table;
        return nullptr;
    }
    env.groupsockPriv = table;
    return socket;
}

TCPStreamSocket* TCPStreamSocket::lookup(UsageEnvironment& env, int socketNum) {
    StreamSocketTable* table = tableOf(env);
    if (table == nullptr) return nullptr;
    auto it = table->sockets.find(socketNum);
    return it == table->sockets.end() ? nullptr : it->second;
}

TCPStreamSocket::TCPStreamSocket(UsageEnvironment& env, int socketNum, size_t backlogLimit)
    : fEnv(env), fSocketNum(socketNum), fBacklogLimit(backlogLimit) {}

TCPStreamSocket::~TCPStreamSocket() {
    notifyClientsGone();
    // Background handling is disabled only if updateHandling ever registered some condition.
    if (fHandledConditions != 0) fEnv.taskScheduler().disableBackgroundHandling(fSocketNum);
    StreamSocketTable* table = tableOf(fEnv);
    if (table == nullptr) return;
    auto it = table->sockets.find(fSocketNum);
    // The entry is erased only if it still points at this object.
    if (it != table->sockets.end() && it->second == this) table->sockets.erase(it);
    if (table->sockets.empty()) {
        // The last connection is gone: let the environment be reclaimed.
        fEnv.groupsockPriv = nullptr;
        delete table;
    }
}

void TCPStreamSocket::setReadHandler(BackgroundHandlerProc* proc, void* clientData) {
    fReadProc = proc;
    // Client data is dropped together with a null handler.
    fReadClientData = proc == nullptr ? nullptr : clientData;
    updateHandling();
}

// Readable and exception are watched while a read handler exists; writable is watched only while
// an unfailed backlog remains. The scheduler is called only when the set changes: a drained
// backlog with a handler set drops to readable and exception alone.
void TCPStreamSocket::updateHandling() {
    int conditions = 0;
    if (fReadProc != nullptr) conditions |= SOCKET_READABLE | SOCKET_EXCEPTION;
    if (!fFailed && backlogSize() > 0) conditions |= SOCKET_WRITABLE;
    if (conditions == fHandledConditions) return;
    fHandledConditions = conditions;
    fEnv.taskScheduler().setBackgroundHandling(fSocketNum, conditions, handleEvent, this);
}

void TCPStreamSocket::handleEvent(void* clientData, int mask) {
    auto* socket = static_cast<TCPStreamSocket*>(clientData);
    // The backlog drains first, because the read handler may delete this object.
    if (mask & SOCKET_WRITABLE) socket->drainBacklog();
    // Last: the read handler may delete the socket object.
    if ((mask & (SOCKET_READABLE | SOCKET_EXCEPTION)) && socket->fReadProc != nullptr) {
        socket->fReadProc(socket->fReadClientData, mask);
    }
}

bool TCPStreamSocket::send(const void* data, size_t size) {
    // An empty send costs no syscall and just reports the failure state.
    if (size == 0) return !fFailed;
    iovec piece{const_cast<void*>(data), size};
    return send(&piece, 1);
}

bool TCPStreamSocket::send(const iovec* pieces, size_t count) {
    if (fFailed) return false;
    // Anything behind a backlog must wait for it, to keep the byte order.
    if (backlogSize() > 0) return queueRemainder(pieces, count, 0);
    // Pieces go in chunks; for example, 2500 pieces with a limit of 1024 take calls of 1024, 1024
    // and 452.
    for (size_t first = 0; first < count; first += kMaxPiecesPerCall) {
        size_t pieceCount = std::min(count - first, kMaxPiecesPerCall);
        msghdr message{};
        message.msg_iov = const_cast<iovec*>(pieces + first);
        message.msg_iovlen = pieceCount;
        ssize_t written;
        do {
            written = ::sendmsg(fSocketNum, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        } while (written < 0 && errno == EINTR);
        if (written < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                markFailed();
                return false;
            }
            // Would-block counts as zero bytes taken, so the whole chunk and the chunks after it
            // are backlogged.
            written = 0;
        }
        if (static_cast<size_t>(written) < bytesOf(pieces + first, pieceCount)) {
            // A short write backlogs this chunk from the first untaken byte, plus every later
            // chunk.
            return queueRemainder(pieces + first, count - first, static_cast<size_t>(written));
        }
    }
    return true;
}

bool TCPStreamSocket::queueRemainder(const iovec* pieces, size_t count, size_t skip) {
    size_t size = bytesOf(pieces, count) - skip;
    if (size == 0) return true;
    // The limit covers old and new bytes together. With 4 MiB (4194304), a backlog of 4000000 plus
    // 200000 more exceeds it and fails the socket.
    if (backlogSize() + size > fBacklogLimit) {
        markFailed();
        return false;
    }
    // The sent prefix is compacted away only when the append would otherwise reallocate.
    if (fBacklogHead > 0 && fBacklog.size() + size > fBacklog.capacity()) {
        // Reuse the room of what has been sent before growing.
        fBacklog.erase(fBacklog.begin(), fBacklog.begin() + static_cast<ptrdiff_t>(fBacklogHead));
        fBacklogHead = 0;
    }
    try {
        // One growth for all pieces, geometric so that appends stay cheap.
        size_t needed = fBacklog.size() + size;
        if (needed > fBacklog.capacity()) {
            // Growth doubles up to the limit but never below what is needed: capacity 1000 and
            // 1500 needed reserve 2000.
            fBacklog.reserve(std::max(needed, std::min(2 * fBacklog.capacity(), fBacklogLimit)));
        }
        for (size_t i = 0; i < count; ++i) {
            const auto* data = static_cast<const uint8_t*>(pieces[i].iov_base);
            size_t length = pieces[i].iov_len;
            // Pieces wholly covered by the skipped bytes are passed over; a partly sent one is
            // copied from its offset.
            if (skip >= length) {
                skip -= length;
                continue;
            }
            fBacklog.insert(fBacklog.end(), data + skip, data + length);
            skip = 0;
        }
    } catch (const std::bad_alloc&) {
        markFailed();
        return false;
    }
    // Turns on writable handling for the new backlog.
    updateHandling();
    return true;
}

void TCPStreamSocket::drainBacklog() {
    while (!fFailed && backlogSize() > 0) {
        ssize_t written = ::send(fSocketNum, fBacklog.data() + fBacklogHead, backlogSize(),
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written < 0) {
            if (errno == EINTR) continue;
            // The kernel is full; the rest waits for the next writable event.
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            markFailed();
            return;
        }
        fBacklogHead += static_cast<size_t>(written);
    }
    // Once the backlog is empty, the head returns to zero so the next stall starts at the front of
    // the buffer.
    if (backlogSize() == 0) {
        fBacklog.clear();  // keeps its capacity for the next stall
        fBacklogHead = 0;
    }
    updateHandling();
}

void TCPStreamSocket::markFailed() {
    // A repeated failure is ignored, so clients are notified only once.
    if (fFailed) return;
    fFailed = true;
    // Swapping with an empty vector frees the backlog's memory, not just its contents.
    std::vector<uint8_t>().swap(fBacklog);
    fBacklogHead = 0;
    updateHandling();
    notifyClientsGone();
}

void TCPStreamSocket::notifyClientsGone() {
    // Each client detaches itself; guard against one that does not.
    while (!fClients.empty()) {
        TCPStreamSocketClient* client = fClients.back();
        client->streamSocketGone(this);
        // The client is popped here only when streamSocketGone did not detach it, so the loop
        // cannot repeat on one client.
        if (!fClients.empty() && fClients.back() == client) fClients.pop_back();
    }
    // No frame is routed after the socket has gone.
    std::fill(std::begin(fChannelReaders), std::end(fChannelReaders), nullptr);
}

void TCPStreamSocket::attachClient(TCPStreamSocketClient* client) {
    if (client == nullptr) return;
    // A client attached twice is listed once.
    if (std::find(fClients.begin(), fClients.end(), client) == fClients.end()) {
        fClients.push_back(client);
    }
}

void TCPStreamSocket::detachClient(TCPStreamSocketClient* client) {
    fClients.erase(std::remove(fClients.begin(), fClients.end(), client), fClients.end());
    // A detached client also stops reading its channels.
    for (auto& reader : fChannelReaders) {
        if (reader == client) reader = nullptr;
    }
}

void TCPStreamSocket::setChannelReader(uint8_t channelId, TCPStreamSocketClient* client) {
    // The uint8_t channel id always indexes within the 256 readers.
    fChannelReaders[channelId] = client;
}

void TCPStreamSocket::clearChannelReader(uint8_t channelId, TCPStreamSocketClient* client) {
    if (fChannelReaders[channelId] == client) fChannelReaders[channelId] = nullptr;
}

void TCPStreamSocket::deliverInterleavedFrame(uint8_t channelId, const uint8_t* data,
                                              size_t size) {
    TCPStreamSocketClient* reader = fChannelReaders[channelId];
    // A zero-length frame may have null data; a non-empty frame without data is dropped.
    if (reader == nullptr || (data == nullptr && size > 0)) return;
    reader->incomingInterleavedFrame(this, channelId, data, size);
}
