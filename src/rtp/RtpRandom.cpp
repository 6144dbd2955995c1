#include "rtp/RtpRandom.h"

#include <sys/random.h>

#include <chrono>

namespace {

uint32_t xorshift(uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return static_cast<uint32_t>(state >> 16);
}

uint64_t clockSeed(const void* salt) {
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           reinterpret_cast<uintptr_t>(salt) ^ 0x9E3779B97F4A7C15ull;
}

// Fallback when the kernel's generator is unavailable: a xorshift seeded from
// the clock and an address.
uint32_t fallbackRandom32() {
    static uint64_t state = 0;
    if (state == 0) state = clockSeed(&state);
    return xorshift(state);
}

}  // namespace

uint32_t rtpRandom32() {
    uint32_t value;
    if (getrandom(&value, sizeof value, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof value)) return value;
    return fallbackRandom32();
}

double rtpRandomUnit() {
    // Interval jitter needs no fresh kernel randomness on every RTCP report:
    // a per-thread generator seeded once from the kernel's.
    thread_local uint64_t state = 0;
    if (state == 0) {
        uint64_t seed = 0;
        if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) seed = 0;
        state = seed != 0 ? seed : clockSeed(&state);
    }
    return xorshift(state) / 4294967296.0;
}
