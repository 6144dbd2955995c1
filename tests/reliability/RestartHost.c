/* A host process for the restart tests, on the public C interface only:
 * starts the library on the port given, prints "started <result>", and waits
 * to be killed. It ends by itself after a minute, so that no test can leave
 * it behind. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "Nerivo.h"

int main(int argc, char** argv) {
    static const CHANNEL_INFO_T channels[] = {{0, "cam"}};
    int result;
    int i;
    if (argc != 2) return 2;
    result = Nerivo_Startup((unsigned short)atoi(argv[1]), 0, NULL, NULL, NULL, NULL, NULL, channels, 1);
    printf("started %d\n", result);
    fflush(stdout);
    if (result != 0) return 1;
    for (i = 0; i < 600; ++i) usleep(100 * 1000);
    Nerivo_Shutdown();
    return 0;
}
