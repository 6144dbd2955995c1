// Finds a channel's slot in the host's channel table by its id in
// logarithmic time: every pushed frame looks its channel up, and a recorder
// may have a thousand channels. Made once with the table, which never changes
// afterwards; an id the host gave twice resolves to its first slot, as a scan
// from the start would.
#pragma once

#include <memory>

#include "server/ChannelSlot.h"

class ChannelIndex {
public:
    // Indexes slots [0, count). Without memory for the index, find scans.
    void build(CHANNEL_SLOT_T* slots, int count);
    // The first slot with channel_id id, or null.
    CHANNEL_SLOT_T* find(int id) const;

private:
    struct Key {
        int id;
        int position;
    };
    CHANNEL_SLOT_T* fSlots = nullptr;
    int fCount = 0;
    std::unique_ptr<Key[]> fKeys;  // by id, then position
};
