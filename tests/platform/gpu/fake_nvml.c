/* A stand-in of the management library: GPU 0 with 812 MiB in use, and utilisation samples for
 * the calling process (two of them, to be averaged) and for process 1. The first size query
 * answers "insufficient size" as the real library does. */
#include <stddef.h>
#include <unistd.h>

typedef int nvmlReturn_t;
typedef struct nvmlDevice_st* nvmlDevice_t;
typedef struct {
    unsigned long long total;
    unsigned long long free;
    unsigned long long used;
} nvmlMemory_t;
typedef struct {
    unsigned int pid;
    unsigned long long timeStamp;
    unsigned int smUtil;
    unsigned int memUtil;
    unsigned int encUtil;
    unsigned int decUtil;
} nvmlProcessUtilizationSample_t;

static int initialised;
static int device_token;

nvmlReturn_t nvmlInit_v2(void) {
    initialised = 1;
    return 0;
}

nvmlReturn_t nvmlShutdown(void) {
    initialised = 0;
    return 0;
}

nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
    if (!initialised) return 1; /* uninitialised */
    if (index != 0) return 2;   /* invalid argument */
    *device = (nvmlDevice_t)&device_token;
    return 0;
}

nvmlReturn_t nvmlDeviceGetMemoryInfo(nvmlDevice_t device, nvmlMemory_t* memory) {
    if (device != (nvmlDevice_t)&device_token) return 2;
    memory->total = 8ull << 30;
    memory->used = 812ull << 20;
    memory->free = memory->total - memory->used;
    return 0;
}

nvmlReturn_t nvmlDeviceGetProcessUtilization(nvmlDevice_t device, nvmlProcessUtilizationSample_t* samples,
                                             unsigned int* count, unsigned long long last_seen) {
    const nvmlProcessUtilizationSample_t all[3] = {
        {(unsigned int)getpid(), last_seen + 1, 30, 20, 10, 4},
        {1, last_seen + 2, 99, 99, 99, 99},
        {(unsigned int)getpid(), last_seen + 3, 40, 30, 14, 6},
    };
    if (device != (nvmlDevice_t)&device_token || count == NULL) return 2;
    if (samples == NULL || *count < 3) {
        *count = 3;
        return 7; /* insufficient size */
    }
    for (int i = 0; i < 3; ++i) samples[i] = all[i];
    *count = 3;
    return 0;
}
