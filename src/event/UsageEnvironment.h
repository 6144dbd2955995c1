// What every object of the streaming stack reaches its scheduler, result
// message and diagnostics through.
#pragma once

#include "event/TaskScheduler.h"

class UsageEnvironment {
public:
    typedef char const* MsgString;

    // Deletes the environment when no stack state hangs on it any more.
    bool reclaim();
    TaskScheduler& taskScheduler() const { return fScheduler; }

    // The result message is the reason of the last failure, for the caller
    // to read; it reaches the log only through reportBackgroundError() (a
    // failure nobody else reports) or a caller that logs it.
    virtual MsgString getResultMsg() const = 0;
    virtual void setResultMsg(MsgString msg) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2) = 0;
    virtual void setResultMsg(MsgString msg1, MsgString msg2, MsgString msg3) = 0;
    // msg followed by the text of err (errno when 0).
    virtual void setResultErrMsg(MsgString msg, int err = 0) = 0;
    virtual void appendToResultMsg(MsgString msg) = 0;
    // Logs the result message at LOG_ERROR.
    virtual void reportBackgroundError() = 0;
    virtual int getErrno() const = 0;

    // Diagnostics: each operand becomes one log record.
    virtual UsageEnvironment& operator<<(char const* str) = 0;
    virtual UsageEnvironment& operator<<(int i) = 0;
    virtual UsageEnvironment& operator<<(unsigned u) = 0;
    virtual UsageEnvironment& operator<<(double d) = 0;
    virtual UsageEnvironment& operator<<(void* p) = 0;

    // State of the stack's layers kept per environment (media table, sockets).
    void* liveMediaPriv = nullptr;
    void* groupsockPriv = nullptr;
    void* liveSourcePriv = nullptr;  // the live sources' shared poll set
    void* rtpSinkPriv = nullptr;     // the RTP sinks' shared frame area
    void* datagramBurstPriv = nullptr;     // the RTP interfaces' shared UDP burst
    void* interleavedBurstPriv = nullptr;  // the RTP interfaces' shared TCP burst

protected:
    explicit UsageEnvironment(TaskScheduler& scheduler) : fScheduler(scheduler) {}
    virtual ~UsageEnvironment() = default;

private:
    TaskScheduler& fScheduler;
};
