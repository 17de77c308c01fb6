#include "recorder/record_gpu.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
}

#include <filesystem>
#include <string>
#include <vector>

namespace korvalen::recorder {

namespace {

bool any_render_node() {
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/dev/dri", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec))
        if (it->path().filename().string().rfind("renderD", 0) == 0) return true;
    return false;
}

// Names of the hardware H.264 encoders that have a device to run on. Devices are only opened
// where their device node exists, so a machine without them gets no library error lines.
std::vector<std::string> usable_hardware_encoders() {
    std::vector<std::string> out;
    struct Probe {
        const char* encoder;
        AVHWDeviceType device;
    };
    for (Probe p : {Probe{"h264_vaapi", AV_HWDEVICE_TYPE_VAAPI}, Probe{"h264_nvenc", AV_HWDEVICE_TYPE_CUDA}}) {
        if (!avcodec_find_encoder_by_name(p.encoder)) continue;
        std::error_code ec;
        if (p.device == AV_HWDEVICE_TYPE_VAAPI && !any_render_node()) continue;
        if (p.device == AV_HWDEVICE_TYPE_CUDA && !std::filesystem::exists("/dev/nvidiactl", ec)) continue;
        AVBufferRef* dev = nullptr;
        if (av_hwdevice_ctx_create(&dev, p.device, nullptr, nullptr, 0) == 0) {
            out.emplace_back(p.encoder);
            av_buffer_unref(&dev);
        }
    }
    return out;
}

}  // namespace

GpuResult run_gpu_recording(std::shared_ptr<std::atomic<bool>> stop, const std::filesystem::path& output_dir,
                            const settings::RecorderConfig& cfg) {
    (void)stop;
    (void)output_dir;
    (void)cfg;
    auto encoders = usable_hardware_encoders();
    if (encoders.empty())
        return GpuFailure{backend::BackendError::backend("gpu recorder: no hardware encoder available "
                                                         "(no VAAPI or NVENC device)"),
                          false, std::nullopt};
    return GpuFailure{backend::BackendError::backend("gpu recorder: the hardware recording path is not "
                                                     "part of this build (found " + encoders.front() + ")"),
                      false, std::nullopt};
}

}  // namespace korvalen::recorder
