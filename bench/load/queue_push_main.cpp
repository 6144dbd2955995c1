// nerivo-queue-push: the bare queue writes beside the library's push calls
// (see QueuePush.h); runs for --warmup + --duration seconds and prints the
// window's write times as one JSON line, with the fields of the host's.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "ArgList.h"
#include "QueuePush.h"
#include "StreamFile.h"

int main(int argc, char** argv) {
    ArgList args;
    std::string error;
    long channels = 1, slices = 1;
    // Seconds; warmup may be 0, while duration must be at least 0.1.
    double warmup = 4, duration = 10;
    if (!args.parse(argc, argv, {"file", "channels", "slices", "warmup", "duration"}, {}, error) ||
        !args.integer("channels", 1, 1024, channels, error) || !args.integer("slices", 1, 64, slices, error) ||
        !args.number("warmup", 0, 3600, warmup, error) || !args.number("duration", 0.1, 3600, duration, error) ||
        !args.has("file")) {
        fprintf(stderr,
                "nerivo-queue-push: %s\nusage: nerivo-queue-push --file H264 [--channels N] [--slices N] "
                "[--warmup S] [--duration S]\n",
                error.empty() ? "--file is needed" : error.c_str());
        // Exit status 2 for usage errors, 1 for a file that will not load or queues that cannot be
        // made.
        return 2;
    }
    StreamFile file;
    if (!file.load(args.text("file"), error, static_cast<unsigned>(slices))) {
        fprintf(stderr, "nerivo-queue-push: %s\n", error.c_str());
        return 1;
    }
    QueuePush bench(file, static_cast<unsigned>(channels));
    // The warmup goes in as microseconds: the default 4 s becomes 4000000.
    if (!bench.start(static_cast<int64_t>(warmup * 1e6))) {
        fprintf(stderr, "nerivo-queue-push: cannot make the queues\n");
        return 1;
    }
    // The main thread only waits out warmup plus duration, 4 + 10 s giving 14000000 us by default;
    // the writes go on meanwhile and end with stop.
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<int64_t>((warmup + duration) * 1e6)));
    bench.stop();
    const DurationHistogram& writes = bench.writeTimes();
    fprintf(stderr, "nerivo-queue-push: %llu frames written, %llu refused; writes (window) p50 %.2f us p99.9 %.1f us "
                    "max %.1f us\n",
            static_cast<unsigned long long>(bench.written()), static_cast<unsigned long long>(bench.refused()),
            writes.percentileUs(0.5), writes.percentileUs(0.999), writes.maxUs());
    // window_s is the requested duration, not a measured one; the other fields follow the host's
    // JSON line.
    printf("{\"push_n\":%llu,\"push_p50_us\":%.3f,\"push_p99_us\":%.3f,\"push_p999_us\":%.3f,\"push_max_us\":%.3f,"
           "\"pushed\":%llu,\"refused\":%llu,\"window_s\":%.3f}\n",
           static_cast<unsigned long long>(writes.count()), writes.percentileUs(0.5), writes.percentileUs(0.99),
           writes.percentileUs(0.999), writes.maxUs(), static_cast<unsigned long long>(bench.written()),
           static_cast<unsigned long long>(bench.refused()), duration);
    return 0;
}
