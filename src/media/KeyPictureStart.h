// Where a decoder can start in a channel's video: the first NAL unit of a key
// picture. The host marks key units (IDR slices and the parameter sets pushed
// with them) with type 1 and gives every unit of a picture the same time, so a
// key picture starts at a type-1 unit whose predecessor is not a type-1 unit
// of the same picture.
#pragma once

#include <cstdint>

#include "queue/FrameQueue.h"

// previous: the unit before `frame` in the channel's video, null when unknown.
// A unit longer than maxLength reaches clients cut, so no picture starts there.
bool startsKeyPicture(const FRAME_INFO_T* previous, const FRAME_INFO_T& frame, uint32_t maxLength);

// Whether the frame carries the host's presentation time (0/0: stamped when read).
inline bool hasHostTime(const FRAME_INFO_T& frame) { return frame.timestamp_sec != 0 || frame.timestamp_usec != 0; }

// a earlier than b; both with host times.
inline bool hostTimeBefore(const FRAME_INFO_T& a, const FRAME_INFO_T& b) {
    return a.timestamp_sec != b.timestamp_sec ? a.timestamp_sec < b.timestamp_sec : a.timestamp_usec < b.timestamp_usec;
}
