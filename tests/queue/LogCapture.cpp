/*
 * Redirects the process's standard output into a pseudo-terminal, or into a pipe when no
 * pseudo-terminal can be opened, and collects it on a background thread until finish() is called.
 * The constructor saves the real standard output, points descriptor 1 at the writing end and
 * starts drain(), which appends each chunk it reads to fOutput under fOutputMutex and signals
 * fOutputGrew. finish() restores standard output, writes an end marker, waits for the drainer to
 * see it, then closes the writing end and joins the thread. It then cuts the marker off and hands
 * the text to parseLogOutput(), which reads levels from colour escapes only when the
 * pseudo-terminal was used.
 */
#include "LogCapture.h"

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>

bool LogLine::operator==(const LogLine& other) const {
    // A kUnknownLevel on either side matches any level, so expected lines written without a level,
    // or lines captured through a pipe, compare by text alone.
    bool levelsMatch = level == kUnknownLevel || other.level == kUnknownLevel || level == other.level;
    return levelsMatch && text == other.text;
}

std::ostream& operator<<(std::ostream& out, const LogLine& line) {
    return out << "{" << line.level << ", \"" << line.text << "\"}";
}

LogCapture::LogCapture() {
    int fds[2];
    // Raw mode turns off the terminal's output processing, such as expanding each newline into a
    // carriage return and newline, so the bytes read back are the bytes written.
    if (openpty(&fds[0], &fds[1], nullptr, nullptr, nullptr) == 0) {
        struct termios raw;
        if (tcgetattr(fds[1], &raw) == 0) {
            cfmakeraw(&raw);
            tcsetattr(fds[1], TCSANOW, &raw);
        }
        fLevelsVisible = true;
    } else if (pipe(fds) != 0) {
        // With neither a terminal nor a pipe, fSavedStdout stays -1, standard output is left alone
        // and finish() returns an empty list.
        return;
    }
    fReadEnd = fds[0];
    fWriteEnd = fds[1];
    // Flushing first sends text already buffered by stdio to the real output instead of into the
    // capture.
    fflush(stdout);
    fSavedStdout = dup(STDOUT_FILENO);
    dup2(fWriteEnd, STDOUT_FILENO);
    fDrainer = std::thread([this] { drain(); });
}

LogCapture::~LogCapture() { finish(); }

void LogCapture::drain() {
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fReadEnd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried; any other error, or end of input, ends the
        // thread.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // EOF on the pipe, EIO on the pty once every writer is gone
        std::lock_guard<std::mutex> lock(fOutputMutex);
        fOutput.append(chunk, static_cast<size_t>(n));
        // Wakes finish(), whose wait checks for the end marker after each append.
        fOutputGrew.notify_all();
    }
}

namespace {

// Written last and awaited before the terminal's writing end is closed: bytes
// still in the pseudo-terminal when its last writer goes may be lost.
const std::string kEndMarker = "\n\x01log capture end\x01\n";

}  // namespace

std::vector<LogLine> LogCapture::finish() {
    // Repeated calls, including the destructor's, return the lines parsed by the first call.
    if (fFinished) return fLines;
    fFinished = true;
    if (fSavedStdout < 0) return fLines;
    fflush(stdout);
    dup2(fSavedStdout, STDOUT_FILENO);
    close(fSavedStdout);
    // Standard output is restored first, so only fWriteEnd still writes to the capture; the wait
    // is bounded at ten seconds so that a lost marker cannot hang the test.
    if (write(fWriteEnd, kEndMarker.data(), kEndMarker.size()) == static_cast<ssize_t>(kEndMarker.size())) {
        std::unique_lock<std::mutex> lock(fOutputMutex);
        fOutputGrew.wait_for(lock, std::chrono::seconds(10),
                             [&] { return fOutput.find(kEndMarker) != std::string::npos; });
    }
    close(fWriteEnd);
    fDrainer.join();
    close(fReadEnd);
    // If the wait timed out without the marker, nothing is cut and the whole text is parsed.
    size_t end = fOutput.find(kEndMarker);
    if (end != std::string::npos) fOutput.erase(end);
    fLines = parseLogOutput(fOutput, fLevelsVisible);
    return fLines;
}

namespace {

int levelOfColour(const std::string& escape) {
    if (escape == "\033[92m") return 0;
    if (escape == "\033[91m") return 1;
    if (escape == "\033[91;41m") return 3;
    return kUnknownLevel;
}

bool startsWithStamp(const std::string& text, size_t pos) {
    static const char kShape[] = "dddddddd dddddd ";  // "%Y%m%d %H%M%S "
    // The size of kShape counts its terminating null, so the stamp checked is 16 characters long.
    if (text.size() < pos + sizeof kShape - 1) return false;
    for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
        char c = text[pos + i];
        bool ok = kShape[i] == 'd' ? isdigit(static_cast<unsigned char>(c)) != 0 : c == ' ';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::vector<LogLine> parseLogOutput(const std::string& output, bool levelsVisible) {
    static const std::string kReset = "\033[0m";
    std::vector<LogLine> lines;
    size_t pos = 0;
    while (pos < output.size()) {
        // Each line is an optional escape sequence ending in 'm' that sets the level, an optional
        // time stamp, then text up to the newline.
        if (output.compare(pos, kReset.size(), kReset) == 0) {  // end of the previous coloured line
            pos += kReset.size();
            continue;
        }
        int level = levelsVisible ? 2 : kUnknownLevel;  // uncoloured lines are level 2
        if (output.compare(pos, 2, "\033[") == 0) {
            size_t end = output.find('m', pos);
            // An escape sequence with no closing 'm' ends parsing, and the rest of the text is
            // dropped.
            if (end == std::string::npos) break;
            level = levelOfColour(output.substr(pos, end + 1 - pos));
            pos = end + 1;
        }
        // Example: "12345678 123456 hello\n" matches the stamp shape, so pos moves 16 characters
        // on and the line's text is "hello".
        if (startsWithStamp(output, pos)) pos += 16;
        size_t newline = output.find('\n', pos);
        if (newline == std::string::npos) newline = output.size();
        lines.push_back(LogLine{level, output.substr(pos, newline - pos)});
        // A last line without a newline puts pos one past the end, which ends the loop.
        pos = newline + 1;
    }
    return lines;
}
