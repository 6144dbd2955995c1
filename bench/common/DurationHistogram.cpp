/*
 * Counts nanosecond durations in fixed log-linear buckets: bucketOf maps a value to its bucket,
 * upperEdge maps a bucket back to its largest value, and percentileUs walks the cumulative counts
 * and reports that edge, capped by the largest sample.
 */
#include "DurationHistogram.h"

namespace {

constexpr size_t kLinear = 128;  // values below it have a bucket each

}  // namespace

// Sized for the largest value add can pass, 2^63-1, which lands in bucket 3711, so no index is
// ever out of range; reset keeps this storage.
DurationHistogram::DurationHistogram() : fBuckets(bucketOf(UINT64_MAX >> 1) + 1, 0) {}

// Below 128 one bucket per nanosecond; above, the top 7 bits of the value
// (the leading one and 6 more) pick one of 64 buckets of its power of two.
size_t DurationHistogram::bucketOf(uint64_t nanos) {
    if (nanos < kLinear) return static_cast<size_t>(nanos);
    // Example: 200 has its top bit at 7, so shift is 1, mantissa is (200>>1)-64 = 36 and the
    // bucket is 128+0+36 = 164; upperEdge(164) gives (101<<1)-1 = 201, so the bucket holds 200 and
    // 201.
    unsigned top = 63u - static_cast<unsigned>(__builtin_clzll(nanos));
    unsigned shift = top - kSubBits;
    size_t mantissa = static_cast<size_t>(nanos >> shift) - (size_t{1} << kSubBits);
    return kLinear + (shift - 1) * (size_t{1} << kSubBits) + mantissa;
}

uint64_t DurationHistogram::upperEdge(size_t bucket) {
    if (bucket < kLinear) return bucket;
    size_t above = bucket - kLinear;
    unsigned shift = static_cast<unsigned>(above >> kSubBits) + 1;
    uint64_t mantissa = (above & ((size_t{1} << kSubBits) - 1)) + (uint64_t{1} << kSubBits);
    return ((mantissa + 1) << shift) - 1;
}

void DurationHistogram::add(int64_t nanos) {
    if (nanos < 0) nanos = 0;
    ++fBuckets[bucketOf(static_cast<uint64_t>(nanos))];
    if (fCount == 0 || nanos > fMax) fMax = nanos;
    ++fCount;
}

void DurationHistogram::reset() {
    for (uint64_t& bucket : fBuckets) bucket = 0;
    fCount = 0;
    fMax = 0;
}

double DurationHistogram::percentileUs(double fraction) const {
    if (fCount == 0) return 0;
    // wanted is a zero-based rank: 10 samples at 0.5 give rank 5, the sixth smallest; fraction 1
    // is clamped to the last sample.
    uint64_t wanted = static_cast<uint64_t>(fraction * static_cast<double>(fCount));
    if (wanted >= fCount) wanted = fCount - 1;
    uint64_t seen = 0;
    for (size_t i = 0; i < fBuckets.size(); ++i) {
        seen += fBuckets[i];
        if (seen > wanted) {
            uint64_t edge = upperEdge(i);
            uint64_t max = static_cast<uint64_t>(fMax);
            return static_cast<double>(edge < max ? edge : max) / 1000.0;
        }
    }
    return maxUs();
}
