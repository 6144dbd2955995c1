/* Runs the README's minimal host (readme_host.c, cut from README.md): the
 * encoder functions it leaves to the host, and a main that starts it, asks
 * for its channel the way a client does, pushes a picture and an audio block
 * and stops it. Prints "ok" when everything answered as the README says. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

extern int my_server_start(void);
extern void my_server_stop(void);
extern void my_push_nal_unit(const uint8_t* unit, uint32_t length, int key, uint32_t sec, uint32_t usec);
extern void my_push_audio_block(const uint8_t* block, uint32_t sec, uint32_t usec);

static const uint8_t kSps[] = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
static const uint8_t kPps[] = {0x68, 0xce, 0x3c, 0x80};
static int gEncoderRunning = 0;

const uint8_t* my_sps(uint32_t* length) {
    *length = sizeof kSps;
    return kSps;
}

const uint8_t* my_pps(uint32_t* length) {
    *length = sizeof kPps;
    return kPps;
}

void my_encoder_start(void) { gEncoderRunning = 1; }
void my_encoder_stop(void) { gEncoderRunning = 0; }
void my_encoder_request_idr(void) {}

/* A reply is complete with its head and the body its Content-Length names. */
static int complete(const char* reply) {
    const char* end = strstr(reply, "\r\n\r\n");
    const char* length = strstr(reply, "Content-Length: ");
    if (end == NULL) return 0;
    if (length == NULL || length > end) return 1;
    return strlen(end + 4) >= (size_t)atoi(length + 16);
}

/* Sends one request on a fresh connection and returns the reply's length. */
static int ask(const char* request, char* reply, size_t capacity) {
    struct sockaddr_in address;
    struct timeval limit = {5, 0};
    size_t used = 0;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(README_HOST_PORT);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (connect(s, (struct sockaddr*)&address, sizeof address) != 0) return -1;
    send(s, request, strlen(request), 0);
    reply[0] = '\0';
    while (used + 1 < capacity && !complete(reply)) {
        ssize_t n = recv(s, reply + used, capacity - 1 - used, 0);
        if (n <= 0) break;
        used += (size_t)n;
        reply[used] = '\0';
    }
    close(s);
    return (int)used;
}

int main(void) {
    static char reply[8192];
    static const uint8_t idr[] = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
    static uint8_t audio[160];
    char request[256];
    alarm(30); /* a hang ends the test */
    if (my_server_start() != 0) {
        puts("my_server_start failed");
        return 1;
    }
    snprintf(request, sizeof request,
             "DESCRIBE rtsp://127.0.0.1:%d/cam1 RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n"
             "Authorization: Basic YWRtaW46c2VjcmV0\r\n\r\n", README_HOST_PORT);
    ask(request, reply, sizeof reply);
    if (strncmp(reply, "RTSP/1.0 200 OK", 15) != 0 || strstr(reply, "m=video ") == NULL ||
        strstr(reply, "m=audio 0 RTP/AVP 0\r\n") == NULL /* PCMU */) {
        printf("DESCRIBE answered:\n%s\n", reply);
        return 1;
    }
    if (!gEncoderRunning) {
        puts("no CHANNEL_EVT_PLAY after DESCRIBE");
        return 1;
    }
    my_push_nal_unit(kSps, sizeof kSps, 1, 1000, 0);
    my_push_nal_unit(kPps, sizeof kPps, 1, 1000, 0);
    my_push_nal_unit(idr, sizeof idr, 1, 1000, 0);
    my_push_audio_block(audio, 1000, 0);
    my_server_stop();
    puts("ok");
    return 0;
}
