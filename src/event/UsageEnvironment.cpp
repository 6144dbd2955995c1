/*
 * Deletes the environment only when every per-layer state slot is null; otherwise it returns false
 * and keeps it.
 */
#include "event/UsageEnvironment.h"

bool UsageEnvironment::reclaim() {
    if (liveMediaPriv != nullptr || groupsockPriv != nullptr || liveSourcePriv != nullptr ||
        rtpSinkPriv != nullptr || datagramBurstPriv != nullptr ||
        interleavedBurstPriv != nullptr)
        return false;
    delete this;
    return true;
}
