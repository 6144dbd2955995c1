#include "media/ServerThreadPolicy.h"

#include <pthread.h>
#include <sched.h>

namespace {

// Whether this thread's batch policy is ours to lift around the callback.
thread_local bool tSwitchedToBatch = false;

// Both policies are of the fair class: the switch keeps the nice value and
// needs no privilege.
bool switchTo(int policy) {
    sched_param param{};
    return pthread_setschedparam(pthread_self(), policy, &param) == 0;
}

}  // namespace

void ServerThreadPolicy_Apply() {
    int policy = 0;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0 || policy != SCHED_OTHER) return;
    tSwitchedToBatch = switchTo(SCHED_BATCH);
}

int ServerThreadPolicy_CallHost(SERVER_CALLBACK callback, int channel_id, int event, MEDIA_DESC_T* media_desc,
                                void* user_ptr) {
    const bool lifted = tSwitchedToBatch && switchTo(SCHED_OTHER);
    const int result = callback(channel_id, event, media_desc, user_ptr);
    if (lifted) switchTo(SCHED_BATCH);
    return result;
}
