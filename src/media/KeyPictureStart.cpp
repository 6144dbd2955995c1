#include "media/KeyPictureStart.h"

namespace {

bool isKeyUnit(const FRAME_INFO_T& frame) { return (frame.type & 0xFF) == 1; }

// Units without the host's time cannot be told apart by it: a run of key
// units then counts as one picture.
bool samePicture(const FRAME_INFO_T& a, const FRAME_INFO_T& b) {
    if (!hasHostTime(a) || !hasHostTime(b)) return !hasHostTime(a) && !hasHostTime(b);
    return a.timestamp_sec == b.timestamp_sec && a.timestamp_usec == b.timestamp_usec;
}

}  // namespace

bool startsKeyPicture(const FRAME_INFO_T* previous, const FRAME_INFO_T& frame, uint32_t maxLength) {
    if (!isKeyUnit(frame) || frame.length > maxLength) return false;
    return previous == nullptr || !isKeyUnit(*previous) || !samePicture(*previous, frame);
}
