#include "event/DelayedTaskQueue.h"

#include <algorithm>

namespace {

// A token packs the slot index (plus one, so that no token is null) and the
// slot's generation at scheduling time.
TaskToken makeToken(uint32_t slot, uint32_t generation) {
    return TaskToken((static_cast<uint64_t>(generation) << 32) | (static_cast<uint64_t>(slot) + 1));
}

bool splitToken(TaskToken token, uint32_t& slot, uint32_t& generation) {
    const uint64_t value = token.value();
    if ((value & 0xFFFFFFFFu) == 0) return false;
    slot = static_cast<uint32_t>(value & 0xFFFFFFFFu) - 1;
    generation = static_cast<uint32_t>(value >> 32);
    return true;
}

}  // namespace

TaskToken DelayedTaskQueue::schedule(int64_t due, TaskFunc* proc, void* clientData, bool lazy) {
    uint32_t index;
    if (!fFreeSlots.empty()) {
        index = fFreeSlots.back();
        fFreeSlots.pop_back();
    } else {
        index = static_cast<uint32_t>(fSlots.size());
        fSlots.emplace_back();
    }
    Slot& slot = fSlots[index];
    slot.proc = proc;
    slot.clientData = clientData;
    slot.live = true;
    ++fLiveCount;
    std::vector<HeapEntry>& heap = lazy ? fLazyHeap : fHeap;
    heap.push_back(HeapEntry{due, fSequence++, index, slot.generation});
    std::push_heap(heap.begin(), heap.end(), later);
    return makeToken(index, slot.generation);
}

void DelayedTaskQueue::releaseSlot(uint32_t index) {
    Slot& slot = fSlots[index];
    slot.live = false;
    slot.proc = nullptr;
    slot.clientData = nullptr;
    ++slot.generation;
    if (slot.generation == 0) slot.generation = 1;
    fFreeSlots.push_back(index);
    --fLiveCount;
}

void DelayedTaskQueue::cancel(TaskToken token) {
    uint32_t index, generation;
    if (!splitToken(token, index, generation)) return;
    if (index >= fSlots.size()) return;
    Slot& slot = fSlots[index];
    if (!slot.live || slot.generation != generation) return;
    // The heap entry stays behind and is dropped when it reaches the top; long
    // timers cancelled over and over would pile up, so compact now and then.
    releaseSlot(index);
    if (heapEntries() > 2 * fLiveCount + 64) {
        compact(fHeap);
        compact(fLazyHeap);
    }
}

bool DelayedTaskQueue::isStale(const HeapEntry& entry) const {
    const Slot& slot = fSlots[entry.slot];
    return !slot.live || slot.generation != entry.generation;
}

void DelayedTaskQueue::compact(std::vector<HeapEntry>& heap) {
    heap.erase(std::remove_if(heap.begin(), heap.end(), [this](const HeapEntry& e) { return isStale(e); }),
               heap.end());
    std::make_heap(heap.begin(), heap.end(), later);
}

void DelayedTaskQueue::dropStaleTop(std::vector<HeapEntry>& heap) {
    while (!heap.empty() && isStale(heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), later);
        heap.pop_back();
    }
}

int64_t DelayedTaskQueue::nextDue() {
    dropStaleTop(fHeap);
    return fHeap.empty() ? -1 : fHeap.front().due;
}

bool DelayedTaskQueue::popDue(int64_t now, TaskFunc*& proc, void*& clientData) {
    dropStaleTop(fHeap);
    dropStaleTop(fLazyHeap);
    // The earlier of the two tops; due at the same time, the one scheduled first.
    std::vector<HeapEntry>* heap = &fHeap;
    if (fHeap.empty() || (!fLazyHeap.empty() && later(fHeap.front(), fLazyHeap.front()))) heap = &fLazyHeap;
    if (heap->empty() || heap->front().due > now) return false;
    HeapEntry top = heap->front();
    std::pop_heap(heap->begin(), heap->end(), later);
    heap->pop_back();
    proc = fSlots[top.slot].proc;
    clientData = fSlots[top.slot].clientData;
    releaseSlot(top.slot);
    return true;
}
