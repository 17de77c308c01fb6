#include "core/event_sink.hpp"
