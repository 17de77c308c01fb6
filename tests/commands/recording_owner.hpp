// The owner of every recording for command tests: the program's orchestrator, running on a
// test's shared state (its recorder, library, recording slot, flush requests), which the manual
// recording commands reach through `recording_requests`. The service's clock answers at once
// with offset 0 unless the test says otherwise; the game counts as running.
//
//   BridgeFixture f;
//   RecordingOwner owner(f.state, [](autorecord::OrchestratorContext& c) { c.rules.record_mplus = true; });
//   register_recording_commands(f.registry, {f.state_fn(), nullptr, {}});
#pragma once

#include "autorecord/orchestrator/orchestrator.hpp"
#include "combatlog/tailer/shared.hpp"
#include "state/app_state.hpp"

#include <functional>
#include <memory>

namespace korvalen::test {

class RecordingOwner {
public:
    explicit RecordingOwner(const std::shared_ptr<state::AppState>& st,
                            const std::function<void(autorecord::OrchestratorContext&)>& adjust = {}) {
        if (!st->recording_requests) st->recording_requests = std::make_shared<state::RecordingRequests>();
        autorecord::OrchestratorContext c;
        c.channel = channel;
        c.data_dir = st->data_dir_path;
        c.recordings_dir = st->data_dir_path / "recordings";
        c.db = st->db;
        c.recorder = st->recorder;
        c.active_recording = st->active_recording;
        c.requests = st->recording_requests;
        c.request_flush = [flush = st->flush_requested](std::uint64_t slice) -> std::uint64_t {
            return flush ? flush->request(slice) : 0;
        };
        c.abandon_deadline = st->abandon_deadline;
        c.local_player_name = [player = st->local_player]() -> std::optional<std::string> {
            auto who = player ? player->get() : std::nullopt;
            return who ? std::optional<std::string>(who->name) : std::nullopt;
        };
        c.game_running = [] { return true; };
        c.fetch_clock_offset = [] { return std::optional<std::int64_t>(0); };
        if (adjust) adjust(c);
        task_ = std::make_unique<autorecord::AutoRecordingTask>(std::move(c));
        task_->start();
    }
    ~RecordingOwner() { task_->stop(); }
    RecordingOwner(const RecordingOwner&) = delete;
    RecordingOwner& operator=(const RecordingOwner&) = delete;

    std::shared_ptr<combatlog::LogEventChannel> channel = std::make_shared<combatlog::LogEventChannel>(128);

private:
    std::unique_ptr<autorecord::AutoRecordingTask> task_;
};

}  // namespace korvalen::test
