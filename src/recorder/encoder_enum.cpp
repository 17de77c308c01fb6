/*
 * Builds the two lists the settings page offers, encoders and desktop sizes, and turns each into
 * JSON text. Hardware entries come from opening a codec's candidates in turn until one succeeds,
 * so they reflect what this machine can do at the moment of the call. Desktop sizes come from the
 * X server's active CRTCs, or from the whole screen when none is found, and pass through one
 * filter that removes repeats and sorts them. Nothing is kept between calls but the logger.
 */
#include "recorder/encoder_enum.hpp"

#include "recorder/gpu_encoder.hpp"
#include "util/log.hpp"

#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace korvalen::recorder {

namespace {

auto lg() {
    static auto l = log::get("korvalen::recorder::encoder_enum");
    return l;
}

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// XCB hands replies over as malloc'ed blocks the caller must free; a null reply, meaning the
// request failed, passes through and tests false.
template <typename T>
Reply<T> reply(T* p) {
    return Reply<T>(p, &std::free);
}

}  // namespace

std::vector<EncoderInfo> list_encoders() {
    std::vector<EncoderInfo> out;
    out.push_back({"auto", "Auto (recommended)", true});
    for (VideoCodec codec : {VideoCodec::H264, VideoCodec::Hevc, VideoCodec::Av1}) {
        const auto display = codec_display_name(codec);
        HwEncoderOptions probe{
            .setting = std::string(codec_id_text(codec)), .quality = "medium", .width = 1280, .height = 720, .fps = 30};
        std::size_t index = 0;
        for (const auto& cand : hw_encoder_candidates(codec)) {
            // An encoder that opens lives only for this iteration, so it is closed again before
            // the next codec is probed.
            auto r = HwEncoder::open_candidate(cand, probe);
            if (r) {
                lg()->info("encoder-list [{}] #{}: '{}' → opens  ← picked", display, index, (*r)->name());
                out.push_back({std::string(codec_id_text(codec)), hw_entry_name(cand.family, codec), true});
                break;
            }
            lg()->info("encoder-list [{}] #{}: '{}' → not usable: {}", display, index, cand.encoder, r.error().message);
            ++index;
        }
    }
    out.push_back({"cpu", "CPU H.264 (Software)", false});
    return out;
}

std::vector<DisplayResolution> distinct_by_area(const std::vector<DisplayResolution>& found) {
    std::vector<DisplayResolution> out;
    for (const auto& d : found) {
        if (d.width == 0 || d.height == 0) continue;
        if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(d);
    }
    // The product is taken in 64 bits because two large 32-bit sides could overflow. 2560×1440
    // (3,686,400) sorts ahead of 1920×1080 (2,073,600).
    std::stable_sort(out.begin(), out.end(), [](const DisplayResolution& a, const DisplayResolution& b) {
        return static_cast<std::uint64_t>(a.width) * a.height > static_cast<std::uint64_t>(b.width) * b.height;
    });
    return out;
}

std::vector<DisplayResolution> list_display_resolutions() {
    std::vector<DisplayResolution> found;
    int screen_no = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen_no);
    if (!c || xcb_connection_has_error(c)) {
        if (c) xcb_disconnect(c);
        lg()->warn("display list: no X server");
        return {};
    }
    // `screen` points into memory the connection owns, so this guard must outlive its last use
    // below.
    std::unique_ptr<xcb_connection_t, decltype(&xcb_disconnect)> conn(c, &xcb_disconnect);
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen_no && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return {};
    const xcb_screen_t* screen = it.data;

    const auto* ext = xcb_get_extension_data(c, &xcb_randr_id);
    // Sending a RandR request to a server without the extension would break the connection, hence
    // the check first.
    if (ext && ext->present) {
        auto res = reply(xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, screen->root), nullptr));
        if (res) {
            const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(res.get());
            const int n = xcb_randr_get_screen_resources_current_crtcs_length(res.get());
            for (int i = 0; i < n; ++i) {
                auto info = reply(xcb_randr_get_crtc_info_reply(
                    c, xcb_randr_get_crtc_info(c, crtcs[i], res->config_timestamp), nullptr));
                // A CRTC without a mode or outputs is switched off and shows nothing.
                if (!info || info->mode == XCB_NONE || info->num_outputs == 0) continue;
                found.push_back({info->width, info->height});
            }
        }
    }
    if (found.empty()) found.push_back({screen->width_in_pixels, screen->height_in_pixels});
    return distinct_by_area(found);
}

std::string encoders_to_json(const std::vector<EncoderInfo>& list) {
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& e : list) a.push_back({{"id", e.id}, {"name", e.name}, {"hw", e.hw}});
    return a.dump();
}

std::string display_resolutions_to_json(const std::vector<DisplayResolution>& list) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& d : list) a.push_back({{"width", d.width}, {"height", d.height}});
    return a.dump();
}

}  // namespace korvalen::recorder
