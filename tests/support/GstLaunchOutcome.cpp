/*
 * Judges a merged gst-launch-1.0 output: an end-of-stream line for pipeline0 must appear with no
 * ERROR before it. After that, with a nonzero exit code, only rtspsrc0's write error may appear.
 */
#include "GstLaunchOutcome.h"

std::string gstLaunchFault(int exitCode, const std::string& output) {
    size_t eos = output.find("Got EOS from element \"pipeline0\"");
    if (eos == std::string::npos) return "the pipeline never reached its end";
    size_t firstError = output.find("ERROR");
    // With no ERROR at all, find returns npos, which is never below eos, so the check passes.
    if (firstError < eos) return "an error before the end of the pipeline";
    if (exitCode == 0) return "";
    for (size_t at = output.find("ERROR: from element", eos); at != std::string::npos;
         at = output.find("ERROR: from element", at + 1)) {
        std::string line = output.substr(at, output.find('\n', at) - at);
        if (line.find("rtspsrc0: Could not write to resource.") == std::string::npos) {
            return "an error on shutdown other than the cut-short PAUSE: " + line;
        }
    }
    return "";
}
