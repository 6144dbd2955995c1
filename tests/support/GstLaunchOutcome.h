// How a gst-launch-1.0 run that ends by its own end of stream (an identity
// with eos-after, for instance) went, read from its merged output.
#pragma once

#include <string>

// Empty when the pipeline reached its end before any error and left no
// error but the one its shutdown can make itself: going to PAUSED sends
// rtspsrc's PAUSE, and going on to READY flushes the connection while that
// PAUSE may still wait for its answer, which rtspsrc then reports as
// "Could not write to resource." although the server answered. Otherwise
// what went wrong.
std::string gstLaunchFault(int exitCode, const std::string& output);
