// No log line is written while the queue's lock is held: host threads wait on
// that lock, and a log line is a write (which may block) and a syslog call.
// Standard output is made a full pipe, so the operation's log write blocks;
// meanwhile another thread must get the lock and find the operation done.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "LogCapture.h"
#include "QueueTestSupport.h"
#include "queue/NamedMutex.h"

namespace {

constexpr uint32_t kSize = 1000;

// Standard output that takes nothing until released: a log line blocks in it.
class BlockedStdout {
public:
    BlockedStdout() {
        fflush(stdout);
        if (pipe2(fPipe, O_CLOEXEC) != 0) return;
        fcntl(fPipe[1], F_SETPIPE_SZ, 4096);
        const int flags = fcntl(fPipe[1], F_GETFL);
        fcntl(fPipe[1], F_SETFL, flags | O_NONBLOCK);
        const char byte = 'x';
        while (write(fPipe[1], &byte, 1) == 1) {
        }
        fcntl(fPipe[1], F_SETFL, flags);
        fSaved = dup(STDOUT_FILENO);
        dup2(fPipe[1], STDOUT_FILENO);
    }
    ~BlockedStdout() { release(); }
    BlockedStdout(const BlockedStdout&) = delete;
    BlockedStdout& operator=(const BlockedStdout&) = delete;

    bool ready() const { return fSaved >= 0; }

    // From now on the pipe is drained, so blocked log writes complete.
    void unblock() {
        if (fSaved < 0 || fDrainer.joinable()) return;
        fDrainer = std::thread([fd = fPipe[0]] {
            char buffer[4096];
            while (read(fd, buffer, sizeof buffer) > 0) {
            }
        });
    }

    // Restores fd 1 once the lines still to come are through.
    void release() {
        if (fSaved < 0) return;
        unblock();
        dup2(fSaved, STDOUT_FILENO);
        close(fSaved);
        fSaved = -1;
        close(fPipe[1]);
        fDrainer.join();  // EOF once no write to the pipe is under way
        close(fPipe[0]);
    }

private:
    int fPipe[2] = {-1, -1};
    int fSaved = -1;
    std::thread fDrainer;
};

struct LockCase {
    const char* label;
    std::function<void(FRAME_QUEUE_T*)> prepare;
    std::function<void(FRAME_QUEUE_T*)> operation;  // logs at least one line
    std::function<bool(const QUEUE_HEADER_T&)> done;
};

std::ostream& operator<<(std::ostream& out, const LockCase& c) { return out << c.label; }

class LogOutsideLockTest : public QueueTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LogOutsideLockTest, LockIsFreeWhileTheOperationsLogLineWaits) {
    const LockCase& c = GetParam();
    createQueue(kSize);
    captureLog([&] { c.prepare(&fQueue); });

    std::atomic<bool> operationDone{false};
    std::atomic<bool> released{false};
    std::atomic<bool> seenDoneWhileBlocked{false};
    std::atomic<bool> stopProbing{false};
    BlockedStdout out;
    ASSERT_TRUE(out.ready());
    std::thread operation([&] {
        c.operation(&fQueue);
        operationDone = true;
    });
    // Takes the lock again and again until it finds the operation's work done
    // while the operation itself still waits in its log write.
    std::thread prober([&] {
        while (!stopProbing) {
            NamedMutex_Wait(fQueue.pLock);
            const bool done = c.done(header());
            const bool blocked = !released && !operationDone;
            NamedMutex_Release(fQueue.pLock);
            if (done && blocked) {
                seenDoneWhileBlocked = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!seenDoneWhileBlocked && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    released = true;
    stopProbing = true;
    out.unblock();
    operation.join();
    prober.join();
    out.release();
    EXPECT_TRUE(seenDoneWhileBlocked) << "the lock was held while a log line was written, or nothing was logged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogOutsideLockTest,
    ::testing::Values(
        // Header at the end, data at the start: the writer's placement line.
        LockCase{"WriterPlacingRoundTheEnd", [](FRAME_QUEUE_T* q) { startWritesAt(q, 948); },
                 [](FRAME_QUEUE_T* q) { writeFrame(q, makeFrame(100, 1, 1, kVideo)); },
                 [](const QUEUE_HEADER_T& h) { return h.writepos == 100; }},
        // The reader's line for data that starts at 0.
        LockCase{"ReaderTakingDataFromTheStart",
                 [](FRAME_QUEUE_T* q) {
                     startWritesAt(q, 948);
                     writeFrame(q, makeFrame(100, 1, 1, kVideo));
                     dropFiller(q);
                 },
                 [](FRAME_QUEUE_T* q) {
                     FRAME_INFO_T info{};
                     FrameQueue_Read(q, &info, nullptr, nullptr, 0, 1);
                 },
                 [](const QUEUE_HEADER_T& h) { return h.totalsize == 0; }},
        // Four lines around emptying the queue.
        LockCase{"ReaderFindingADamagedHeader",
                 [](FRAME_QUEUE_T* q) {
                     writeFrame(q, makeFrame(100, 1, 1, kVideo));
                     q->pBuffer[8] ^= 0xFF;
                 },
                 [](FRAME_QUEUE_T* q) {
                     FRAME_INFO_T info{};
                     FrameQueue_Read(q, &info, nullptr, nullptr, 0, 1);
                 },
                 [](const QUEUE_HEADER_T& h) { return h.totalsize == 0; }}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.label); });

}  // namespace
