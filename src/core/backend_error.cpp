/*
 * Factories fix an error's kind, text and code once, and both renderings read only that stored
 * state: display(), which streaming also uses, inserts the text unescaped, while debug() passes it
 * through debug_quote.
 */
#include "core/backend_error.hpp"

#include "util/debug_quote.hpp"

namespace korvalen::core {

BackendError BackendError::backend(std::string message) { return BackendError(Kind::Backend, std::move(message), {}); }

BackendError BackendError::unknown_backend(std::string kind) {
    return BackendError(Kind::UnknownBackend, std::move(kind), {});
}

BackendError BackendError::io(std::error_code code) { return BackendError(Kind::Io, code.message(), code); }

BackendError BackendError::io_other(std::string text, std::error_code code) {
    BackendError e(Kind::Io, std::move(text), code);
    // Keeps debug() on the Custom form even when a non-zero code is given; operator== ignores this
    // flag.
    e.custom_io_ = true;
    return e;
}

std::string BackendError::display() const {
    switch (kind_) {
        case Kind::Backend:
            return "backend: " + text_;
        case Kind::UnknownBackend:
            return "unknown backend \"" + text_ + "\"";
        case Kind::Io:
            return text_;
    }
    // Reached only if kind_ holds none of the three enumerators.
    return text_;
}

std::string BackendError::debug() const {
    switch (kind_) {
        case Kind::Backend:
            return "Backend(" + debug_quote(text_) + ")";
        case Kind::UnknownBackend:
            return "UnknownBackend(" + debug_quote(text_) + ")";
        case Kind::Io:
            // A zero code lands here too, so io({}) prints as Custom although its flag is unset.
            if (custom_io_ || !code_) return "Io(Custom { kind: Other, error: " + debug_quote(text_) + " })";
            return fmt::format("Io(Os {{ code: {}, message: {} }})", code_.value(), debug_quote(text_));
    }
    return text_;
}

std::ostream& operator<<(std::ostream& os, const BackendError& e) { return os << e.display(); }

}  // namespace korvalen::core
