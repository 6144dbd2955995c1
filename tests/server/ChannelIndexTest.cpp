// A channel is found by its id whatever order and values the host's table
// has; an id given twice resolves to its first slot, as a scan would.
#include <gtest/gtest.h>

#include <vector>

#include "server/ChannelIndex.h"

namespace {

std::vector<CHANNEL_SLOT_T> slotsWithIds(const std::vector<int>& ids) {
    std::vector<CHANNEL_SLOT_T> slots(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) slots[i].info.channel_id = ids[i];
    return slots;
}

TEST(ChannelIndex, FindsTheFirstSlotOfAnIdAndNothingForOthers) {
    const std::vector<int> ids = {7, -3, 0, 1000000, 7, 2, 0x7FFFFFFF, 1};
    std::vector<CHANNEL_SLOT_T> slots = slotsWithIds(ids);
    ChannelIndex index;
    index.build(slots.data(), static_cast<int>(slots.size()));
    const struct {
        int id;
        int position;  // -1: none
    } cases[] = {{7, 0}, {-3, 1}, {0, 2}, {1000000, 3}, {2, 5}, {0x7FFFFFFF, 6}, {1, 7},
                 {3, -1}, {-1, -1}, {6, -1}, {8, -1}, {static_cast<int>(0x80000000), -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(index.find(c.id), c.position < 0 ? nullptr : &slots[static_cast<size_t>(c.position)]);
    }
}

TEST(ChannelIndex, EmptyTableFindsNothing) {
    ChannelIndex index;
    EXPECT_EQ(index.find(0), nullptr);
    index.build(nullptr, 0);
    EXPECT_EQ(index.find(0), nullptr);
}

}  // namespace
