/* The public header used from C: a host that links the shared library. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "Nerivo.h"

/* The records as a C compiler lays them out must be what the library was
 * built with: 4-byte pointers give a 24-byte PUSH_FRAME_T, 8-byte ones 32. */
#define CHECK_LAYOUT(name, condition) typedef char name[(condition) ? 1 : -1]
CHECK_LAYOUT(channel_info_size, sizeof(CHANNEL_INFO_T) == 68);
CHECK_LAYOUT(stream_name_offset, offsetof(CHANNEL_INFO_T, stream_name) == 4);
CHECK_LAYOUT(media_desc_size, sizeof(MEDIA_DESC_T) == 808);
CHECK_LAYOUT(pps_offset, offsetof(MEDIA_DESC_T, pps) == 550);
CHECK_LAYOUT(data_offset, offsetof(PUSH_FRAME_T, data) == (sizeof(void*) == 8 ? 16 : 12));
CHECK_LAYOUT(usec_offset, offsetof(PUSH_FRAME_T, timestamp_usec) == (sizeof(void*) == 8 ? 28 : 20));
CHECK_LAYOUT(push_frame_size, sizeof(PUSH_FRAME_T) == (sizeof(void*) == 8 ? 32 : 24));

static int callback(int channel_id, int event, MEDIA_DESC_T* desc, void* user_ptr) {
    (void)channel_id; (void)event; (void)desc; (void)user_ptr;
    return -1;
}

int main(void) {
    CHANNEL_INFO_T channel;
    memset(&channel, 0, sizeof channel);
    strcpy(channel.stream_name, "live");
    PUSH_FRAME_T frame;
    memset(&frame, 0, sizeof frame);
    if (Nerivo_Startup(0, 0, NULL, NULL, NULL, callback, NULL, &channel, 1) != -1) return 1;
    if (Nerivo_PushFrame(0, &frame) != -1) return 2;
    if (Nerivo_Shutdown() != 0) return 3;
    puts("ok");
    return 0;
}
