// Durations in nanoseconds in log-linear buckets (64 per power of two, so a
// bucket is at most 1/64 of its value wide) from 0 to 2^63: percentiles of
// call times from a few nanoseconds to seconds, with the storage made once
// so that adding a sample allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class DurationHistogram {
public:
    DurationHistogram();

    void add(int64_t nanos);
    void reset();
    uint64_t count() const { return fCount; }
    // The upper edge of the bucket that holds the sample below which
    // `fraction` of the samples lie (never above the largest sample), in
    // microseconds; 0 without samples.
    double percentileUs(double fraction) const;
    double maxUs() const { return static_cast<double>(fMax) / 1000.0; }

private:
    static constexpr unsigned kSubBits = 6;  // 64 buckets per power of two
    static size_t bucketOf(uint64_t nanos);
    static uint64_t upperEdge(size_t bucket);

    std::vector<uint64_t> fBuckets;
    uint64_t fCount = 0;
    int64_t fMax = 0;
};
