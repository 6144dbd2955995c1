/*
 * Builds test frames with reproducible contents, writes and reads them through FrameQueue_Write
 * and FrameQueue_Read, and checks what comes back with gtest assertions. makeFrame pairs a header
 * from makeInfo with bytes from framePattern, both keyed by the seed, which also becomes the
 * frame's stamp, so a frame read back can be compared field by field and byte by byte.
 * startWritesAt and dropFiller together place the queue's write offset for wrap-around tests.
 * QueueTest creates one queue per test and destroys it in TearDown only when creation succeeded.
 */
#include "QueueTestSupport.h"

#include <cstring>

FRAME_INFO_T makeInfo(uint32_t length, uint32_t type, uint32_t stamp) {
    FRAME_INFO_T info{};
    info.codec = 96;
    info.type = type;
    info.length = length;
    info.stamp = stamp;
    info.timestamp_sec = 1000 + stamp;
    info.timestamp_usec = 500 + stamp;
    return info;
}

std::vector<uint8_t> framePattern(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> data(length);
    // Each byte is the top 8 bits of the state after one more multiply-and-add step, so equal
    // seeds give equal data and different seeds differ.
    uint32_t state = seed * 2654435761u + 12345u;
    for (auto& byte : data) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 24);
    }
    return data;
}

TestFrame makeFrame(uint32_t length, uint32_t seed, uint32_t type, int media_type) {
    return TestFrame{makeInfo(length, type, seed), framePattern(length, seed), media_type};
}

int writeFrame(FRAME_QUEUE_T* queue, const TestFrame& frame, int delete_history) {
    return FrameQueue_Write(queue, queue->channel_id, frame.media_type, &frame.info, frame.data.data(),
                            delete_history);
}

void expectNextFrame(FRAME_QUEUE_T* queue, const TestFrame& frame) {
    FRAME_INFO_T info{};
    // The buffer is 8 bytes longer than the frame and prefilled with 0xEE; it is cut back to the
    // frame's length before the data comparison.
    std::vector<uint8_t> dest(frame.data.size() + 8, 0xEE);
    int result = FrameQueue_Read(queue, &info, nullptr, dest.data(), static_cast<uint32_t>(dest.size()), 1);
    // Only 0 and 1000 are taken as a successful read.
    ASSERT_TRUE(result == 0 || result == 1000) << result;
    EXPECT_EQ(0, memcmp(&info, &frame.info, sizeof info)) << "stamp " << info.stamp << " want " << frame.info.stamp;
    dest.resize(frame.data.size());
    EXPECT_EQ(frame.data, dest);
}

void startWritesAt(FRAME_QUEUE_T* queue, uint32_t pos) {
    ASSERT_GT(pos, kHeaderBytes);
    ASSERT_EQ(0u, queue->pQueHeader->totalsize);
    constexpr uint32_t kSmallRecord = kHeaderBytes + 1;
    // Example with H = kHeaderBytes and pos = 200, where 2(H+1) <= 200: the first record takes 200
    // - (H+1) bytes in all and the one-byte filler H+1, so together they end exactly at 200.
    if (pos >= 2 * kSmallRecord) {
        // A frame up to a small filler, read out again: the filler is all that is held.
        TestFrame before = makeFrame(pos - kSmallRecord - kHeaderBytes, 998);
        ASSERT_EQ(0, writeFrame(queue, before, 0));
        ASSERT_EQ(0, writeFrame(queue, makeFrame(1, kFillerStamp), 0));
        expectNextFrame(queue, before);
    } else {
        ASSERT_EQ(0, writeFrame(queue, makeFrame(pos - kHeaderBytes, kFillerStamp), 0));
    }
    ASSERT_EQ(pos, queue->pQueHeader->writepos);
}

void dropFiller(FRAME_QUEUE_T* queue) {
    FRAME_INFO_T info{};
    int result = FrameQueue_Read(queue, &info, nullptr, nullptr, 0, 1);
    ASSERT_TRUE(result == 0 || result == 1000) << result;
    ASSERT_EQ(kFillerStamp, info.stamp);
}

uint8_t ringByte(const FRAME_QUEUE_T* queue, uint32_t start, uint32_t i) {
    uint32_t size = queue->pQueHeader->bufsize;
    // Widened to 64 bits so that start + i cannot wrap before the modulo.
    return queue->pBuffer[(static_cast<uint64_t>(start) + i) % size];
}

SS_BUF_T expectedHeader(int channel_id, const TestFrame& frame) {
    SS_BUF_T header;
    memset(&header, 0, sizeof header);
    header.channel_id = channel_id;
    header.media_type = frame.media_type;
    header.marker = kFrameMarker;
    header.frameinfo = frame.info;
    return header;
}

void QueueTest::createQueue(uint32_t size, int channel_id) {
    ASSERT_EQ(0, FrameQueue_Create(&fQueue, channel_id, size));
    fCreated = true;
}

void QueueTest::TearDown() {
    if (fCreated) FrameQueue_Destroy(&fQueue);
}
