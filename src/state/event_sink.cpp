#include "state/event_sink.hpp"
