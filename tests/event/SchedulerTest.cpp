// The event loop's delayed tasks, socket handlers and nested loops.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "event/BasicTaskScheduler.h"
#include "event/BasicUsageEnvironment.h"
#include "event/DelayedTaskQueue.h"
#include "event/Medium.h"

namespace {

// Collects tags in the order callbacks run, so each test compares one vector against the expected
// order.
struct Recorder {
    std::vector<int> order;
};

// The static run matches TaskFunc, so a Tagged's address is the task's data and its tag is what
// the task records.
struct Tagged {
    Recorder* recorder;
    int tag;
    static void run(void* data) {
        auto* self = static_cast<Tagged*>(data);
        self->recorder->order.push_back(self->tag);
    }
};

// Due times are a 200, b 100, c 100 and d 50, with d cancelled: the ties at 100 run in schedule
// order, giving 2, 3, 1.
TEST(DelayedTaskQueue, RunsByDueTimeThenScheduleOrderAndIgnoresStaleTokens) {
    DelayedTaskQueue queue;
    Recorder recorder;
    Tagged a{&recorder, 1}, b{&recorder, 2}, c{&recorder, 3}, d{&recorder, 4};
    queue.schedule(200, Tagged::run, &a);
    TaskToken second = queue.schedule(100, Tagged::run, &b);
    queue.schedule(100, Tagged::run, &c);
    TaskToken cancelled = queue.schedule(50, Tagged::run, &d);
    queue.cancel(cancelled);
    queue.cancel(cancelled);  // twice is fine
    EXPECT_EQ(queue.pending(), 3u);
    // The cancelled task due at 50 no longer sets the earliest due time.
    EXPECT_EQ(queue.nextDue(), 100);
    TaskFunc* proc;
    void* data;
    // At 99 nothing is due, since the earliest live task is due at 100.
    EXPECT_FALSE(queue.popDue(99, proc, data));
    while (queue.popDue(1000, proc, data)) proc(data);
    EXPECT_EQ(recorder.order, (std::vector<int>{2, 3, 1}));
    // A token whose task ran (its slot now reused) cancels nothing.
    Tagged e{&recorder, 5};
    queue.schedule(10, Tagged::run, &e);
    // second's task has already run, so this cancel must leave e's task in place and pending stays
    // 1.
    queue.cancel(second);
    EXPECT_EQ(queue.pending(), 1u);
}

TEST(DelayedTaskQueue, RepeatedCancellationDoesNotGrowWithoutBound) {
    DelayedTaskQueue queue;
    Recorder recorder;
    Tagged t{&recorder, 1};
    // Each timer is cancelled long before it is due; the heap check shows cancelled entries are
    // removed, not kept until their due time.
    for (int i = 0; i < 100000; ++i) queue.cancel(queue.schedule(65000000, Tagged::run, &t));
    EXPECT_EQ(queue.pending(), 0u);
    EXPECT_LT(queue.heapEntries(), 200u) << "cancelled long timers are compacted away";
    // -1 means nothing is pending.
    EXPECT_EQ(queue.nextDue(), -1);
}

// The fourth schedule argument marks a task lazy.
TEST(DelayedTaskQueue, LazyTasksRunInDueOrderButNeverSetTheWait) {
    DelayedTaskQueue queue;
    Recorder recorder;
    Tagged eager{&recorder, 1}, lazyFirst{&recorder, 2}, lazyTie{&recorder, 3}, dropped{&recorder, 4};
    queue.schedule(50, Tagged::run, &lazyFirst, true);
    queue.schedule(100, Tagged::run, &eager);
    queue.schedule(100, Tagged::run, &lazyTie, true);  // same time, scheduled later
    queue.cancel(queue.schedule(10, Tagged::run, &dropped, true));
    // lazyFirst is due at 50, yet the earliest due time reported is eager's 100.
    EXPECT_EQ(queue.nextDue(), 100) << "lazy tasks leave the wait to the others";
    EXPECT_EQ(queue.pending(), 3u);
    TaskFunc* proc;
    void* data;
    // Lazy tasks still run at their own time: nothing is due before 50.
    EXPECT_FALSE(queue.popDue(49, proc, data));
    while (queue.popDue(1000, proc, data)) proc(data);
    // lazyFirst at 50 first, then eager and lazyTie, tied at 100, in schedule order.
    EXPECT_EQ(recorder.order, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(queue.nextDue(), -1);

    Tagged t{&recorder, 5};
    for (int i = 0; i < 100000; ++i) queue.cancel(queue.schedule(65000000, Tagged::run, &t, true));
    EXPECT_LT(queue.heapEntries(), 200u) << "cancelled lazy timers are compacted away too";
}

// Each test gets a fresh scheduler and an environment on it; TearDown requires reclaim to succeed.
class SchedulerTest : public ::testing::Test {
protected:
    void SetUp() override {
        fScheduler.reset(BasicTaskScheduler::createNew());
        ASSERT_NE(fScheduler, nullptr);
        fEnv = BasicUsageEnvironment::createNew(*fScheduler);
    }
    void TearDown() override { EXPECT_TRUE(fEnv->reclaim()); }
    std::unique_ptr<BasicTaskScheduler> fScheduler;
    BasicUsageEnvironment* fEnv = nullptr;
};

TEST_F(SchedulerTest, DelayedTaskNeverRunsEarly) {
    struct Stamp {
        int64_t at = 0;
        static void run(void* data) { static_cast<Stamp*>(data)->at = BasicTaskScheduler::nowMicroseconds(); }
    } stamp;
    int64_t start = BasicTaskScheduler::nowMicroseconds();
    // The stamp must land at least the delay after start, in the units nowMicroseconds returns.
    fScheduler->scheduleDelayedTask(1000, Stamp::run, &stamp);
    while (stamp.at == 0) ASSERT_EQ(fScheduler->SingleStep(), 0);
    EXPECT_GE(stamp.at - start, 1000);
}

TEST_F(SchedulerTest, TaskRescheduledWithNoDelayWaitsForTheNextStep) {
    struct Spinner {
        BasicTaskScheduler* scheduler;
        int runs = 0;
        static void run(void* data) {
            auto* self = static_cast<Spinner*>(data);
            ++self->runs;
            // The task schedules itself again with no delay on every run.
            self->scheduler->scheduleDelayedTask(0, run, self);
        }
    } spinner{fScheduler.get()};
    fScheduler->scheduleDelayedTask(0, Spinner::run, &spinner);
    // One step runs the task once: the task it adds during the step waits for the next step, so
    // the step ends.
    ASSERT_EQ(fScheduler->SingleStep(), 0);
    EXPECT_EQ(spinner.runs, 1);
}

TEST_F(SchedulerTest, HandlerRemovedByAnEarlierHandlerOfTheStepIsNotCalled) {
    int a[2], b[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, a), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, b), 0);
    struct Both {
        BasicTaskScheduler* scheduler;
        int other;
        int calls = 0;
        static void handler(void* data, int) {
            auto* self = static_cast<Both*>(data);
            ++self->calls;
            // Each handler disables the other socket's handler.
            self->scheduler->disableBackgroundHandling(self->other);
        }
    };
    Both first{fScheduler.get(), b[0]}, second{fScheduler.get(), a[0]};
    fScheduler->setBackgroundHandling(a[0], SOCKET_READABLE, Both::handler, &first);
    fScheduler->setBackgroundHandling(b[0], SOCKET_READABLE, Both::handler, &second);
    ASSERT_EQ(write(a[1], "x", 1), 1);
    ASSERT_EQ(write(b[1], "x", 1), 1);
    ASSERT_EQ(fScheduler->SingleStep(), 0);
    // Both sockets are readable in the same step, but the handler that runs first removes the
    // other, so there is exactly one call.
    EXPECT_EQ(first.calls + second.calls, 1);
    for (int fd : {a[0], a[1], b[0], b[1]}) {
        fScheduler->disableBackgroundHandling(fd);
        close(fd);
    }
}

TEST_F(SchedulerTest, NestedLoopReturnsOnItsWatchVariableAndAFailedStepReachesTheOuterLoop) {
    struct Setter {
        char watch = 0;
        static void run(void* data) { static_cast<Setter*>(data)->watch = 1; }
    } setter;
    // doEventLoop returns once the task sets the watch variable to non-zero.
    fScheduler->scheduleDelayedTask(2000, Setter::run, &setter);
    fScheduler->doEventLoop(&setter.watch);
    EXPECT_EQ(setter.watch, 1);

    char never = 0;
    // The failed step ends the nested loop even though its watch variable never changes.
    fScheduler->failNextStep();
    fScheduler->doEventLoop(&never);  // leaves at the failed step
    // The failure is reported once to the next step, then steps succeed again.
    EXPECT_EQ(fScheduler->SingleStep(), -1) << "the outer loop hears of it";
    EXPECT_EQ(fScheduler->SingleStep(), 0);
}

class Probe : public Medium {
public:
    static Probe* createNew(UsageEnvironment& env, bool* destroyed) { return new Probe(env, destroyed); }
    // Storing the token in nextTask lets Medium cancel this task when the medium is closed.
    void schedule() { nextTask() = envir().taskScheduler().scheduleDelayedTask(0, fire, this); }
    static void fire(void*) { ADD_FAILURE() << "a closed medium's task ran"; }

protected:
    Probe(UsageEnvironment& env, bool* destroyed) : Medium(env), fDestroyed(destroyed) {}
    // The flag shows the test that close deleted the object.
    ~Probe() override { *fDestroyed = true; }

private:
    bool* fDestroyed;
};

TEST_F(SchedulerTest, ClosedMediumIsGoneFromItsTableAndItsTaskNeverRuns) {
    bool destroyed = false;
    Probe* probe = Probe::createNew(*fEnv, &destroyed);
    std::string name = probe->name();
    Medium* found = nullptr;
    EXPECT_TRUE(Medium::lookupByName(*fEnv, name.c_str(), found));
    EXPECT_EQ(found, probe);
    probe->schedule();
    Medium::close(*fEnv, name.c_str());
    EXPECT_TRUE(destroyed);
    EXPECT_FALSE(Medium::lookupByName(*fEnv, name.c_str(), found));
    // The step must not run fire, which would add a test failure.
    EXPECT_EQ(fScheduler->SingleStep(), 0);
}

}  // namespace
