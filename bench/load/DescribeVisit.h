// A client that only asks: connects, sends DESCRIBE, reads the answer and
// leaves without SETUP, as a browser of stream lists or a prober does. The
// server is left with a described session that nobody plays.
#pragma once

#include <string>

// The answer's status code, or -1 with the reason in `error`. Blocking,
// bounded by `timeoutS`.
int describeVisit(const std::string& url, double timeoutS, std::string& error);
