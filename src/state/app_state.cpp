/*
 * On destruction, a claim clears `starting` only while the slot still holds its own recording.
 */
#include "state/app_state.hpp"

namespace korvalen::state {

StartingClaim::~StartingClaim() {
    if (!slot_) return;
    slot_->with([&](std::optional<StartRequest>& entry) {
        if (entry && entry->start.id == id_) entry->starting = false;
    });
}

}  // namespace korvalen::state
