/*
 * Runs a program as a forked child with stdin from /dev/null and stdout and stderr in temporary
 * files, then collects its exit by PID. waitForExit polls waitpid without blocking, and stop and
 * kill reap the child with a blocking waitpid. reap sets fExited, which stops every later wait,
 * signal and destructor kill for that PID. The destructor kills and reaps a child still running
 * and removes both files.
 */
#include "ClientProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// mkstemp rewrites the XXXXXX in the buffer and creates the file. Only the name is kept, and the
// child reopens it by path. Returns an empty string on failure.
std::string tempFile(const char* pattern) {
    std::string path = pattern;
    int fd = mkstemp(&path[0]);
    if (fd < 0) return "";
    close(fd);
    return path;
}

}  // namespace

ClientProcess::ClientProcess(const std::vector<std::string>& argv, bool mergeErrors) {
    fOutPath = tempFile("/tmp/nerivo-client-out-XXXXXX");
    fErrPath = tempFile("/tmp/nerivo-client-err-XXXXXX");
    std::vector<char*> args;
    // The pointers point into argv's own strings, and exec runs while the constructor still holds
    // them.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    fPid = fork();
    if (fPid == 0) {
        int in = open("/dev/null", O_RDONLY);
        // No O_CREAT is needed, because mkstemp has already created the file.
        int out = open(fOutPath.c_str(), O_WRONLY | O_TRUNC);
        int err = open(fErrPath.c_str(), O_WRONLY | O_TRUNC);
        dup2(in, 0);
        dup2(out, 1);
        dup2(mergeErrors ? out : err, 2);
        execvp(args[0], args.data());
        // If exec fails, _exit(127) ends the child without running the parent's atexit handlers or
        // static destructors, and exitCode() then reads 127.
        _exit(127);
    }
}

ClientProcess::~ClientProcess() {
    // Skipped once reaped, so a PID that may since belong to another process is never signalled.
    if (started() && !fExited) {
        ::kill(fPid, SIGKILL);
        int status = 0;
        waitpid(fPid, &status, 0);
    }
    if (!fOutPath.empty()) unlink(fOutPath.c_str());
    if (!fErrPath.empty()) unlink(fErrPath.c_str());
}

void ClientProcess::reap(int status) {
    fExited = true;
    // A child ended by a signal leaves fExitCode at -1.
    if (WIFEXITED(status)) fExitCode = WEXITSTATUS(status);
}

bool ClientProcess::waitForExit(int timeoutMs) {
    if (!started() || fExited) return fExited;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int status = 0;
        // Polls every 10 ms until the child exits or the deadline passes. A timeout of 0 still
        // makes one check.
        if (waitpid(fPid, &status, WNOHANG) == fPid) {
            reap(status);
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ClientProcess::stop(int graceMs) {
    if (!started() || fExited) return;
    ::kill(fPid, SIGINT);
    // A child that has not exited within graceMs is killed and fKilled is set.
    if (waitForExit(graceMs)) return;
    ::kill(fPid, SIGKILL);
    fKilled = true;
    int status = 0;
    waitpid(fPid, &status, 0);
    reap(status);
}

void ClientProcess::kill() {
    if (!started() || fExited) return;
    ::kill(fPid, SIGKILL);
    fKilled = true;
    int status = 0;
    waitpid(fPid, &status, 0);
    reap(status);
}

std::string ClientProcess::output() const { return slurp(fOutPath); }

std::string ClientProcess::errors() const { return slurp(fErrPath); }

// Uses the shell's "command -v" and is true only when that command exits with 0.
bool ClientProcess::available(const std::string& program) {
    return system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}
