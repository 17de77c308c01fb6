// A recorder of the fakegame window as the program's own: the real WgcRecorder on the CPU path,
// reading its settings from `app` at each start (so a test can point it elsewhere), 640×360,
// no sound.
//
//   settings::AppConfig app;
//   app.recordings_dir = dir;
//   auto rec = korvalen::test::fakegame_recorder(app, title);
#pragma once

#include "recorder/wgc.hpp"

#include <memory>
#include <string>

namespace korvalen::test {

inline std::shared_ptr<recorder::WgcRecorder> fakegame_recorder(settings::AppConfig& app, const std::string& title,
                                                                std::uint32_t fps = 30) {
    app.recorder.output_width = 640;
    app.recorder.output_height = 360;
    app.recorder.fps = fps;
    app.recorder.quality = "medium";
    app.recorder.record_mode = settings::RecorderMode::CpuCompatibility;
    recorder::RecorderOptions ro;
    recorder::CpuPathOptions cpu;
    cpu.window_title = title;
    cpu.audio = false;
    ro.runners = recorder::default_path_runners(cpu);
    ro.load_settings = [&app] { return app; };
    return std::make_shared<recorder::WgcRecorder>(app.recordings_dir, app.recorder, ro);
}

}  // namespace korvalen::test
