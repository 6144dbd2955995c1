/*
 * Sorts (id, position) pairs once at build and answers find by binary search, falling back to a
 * linear scan when the key array could not be allocated.
 */
#include "server/ChannelIndex.h"

#include <algorithm>
#include <new>

void ChannelIndex::build(CHANNEL_SLOT_T* slots, int count) {
    fSlots = slots;
    // A null table or non-positive count leaves an empty index whose find returns null.
    fCount = slots != nullptr && count > 0 ? count : 0;
    fKeys.reset(fCount > 0 ? new (std::nothrow) Key[fCount] : nullptr);
    if (fKeys == nullptr) return;
    for (int i = 0; i < fCount; ++i) fKeys[i] = Key{slots[i].info.channel_id, i};
    // Ties sort by position, so lower_bound lands on the first slot with a repeated id.
    std::sort(fKeys.get(), fKeys.get() + fCount,
              [](const Key& a, const Key& b) { return a.id != b.id ? a.id < b.id : a.position < b.position; });
}

CHANNEL_SLOT_T* ChannelIndex::find(int id) const {
    if (fKeys == nullptr) {
        for (int i = 0; i < fCount; ++i)
            if (fSlots[i].info.channel_id == id) return &fSlots[i];
        return nullptr;
    }
    const Key* begin = fKeys.get();
    const Key* end = begin + fCount;
    const Key* key = std::lower_bound(begin, end, id, [](const Key& k, int wanted) { return k.id < wanted; });
    return key != end && key->id == id ? &fSlots[key->position] : nullptr;
}
