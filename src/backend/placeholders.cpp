// The remote kinds are configured but their storage is not built yet: every storage operation
// answers "not supported" so a caller gets an error it can show instead of a stopped program.
#include "backend/kinds.hpp"

namespace korvalen::backend {

namespace {

// `kind` and `op` go into the text unchanged, so "s3" and "store" give "s3 back end: store not
// supported yet".
BackendError not_supported(std::string_view kind, std::string_view op) {
    return BackendError::backend(fmt::format("{} back end: {} not supported yet", kind, op));
}

// The values are positional and follow the field order of `BackendCapabilities`; reordering its
// fields silently changes what these kinds announce.
constexpr BackendCapabilities kRemoteCaps{true, true, true, true, false, false, false};

// Holds no state and no link to the back end that hands it out, hence the literal kind in each
// message.
class SelfHostedExtension final : public BackendExtension {
public:
    BackendResult<std::string> server_info() override { return not_supported("selfhosted", "server info"); }
    BackendResult<std::string> affiliations() override { return not_supported("selfhosted", "affiliations"); }
    BackendResult<void> refresh_token() override { return not_supported("selfhosted", "token refresh"); }
};

}  // namespace

BackendCapabilities PlaceholderBackend::capabilities() const { return kRemoteCaps; }
// `backend_id()` is virtual, so this one body names the concrete kind. Failing already here tells
// a caller before any recording is handed over.
BackendResult<void> PlaceholderBackend::init() { return not_supported(backend_id(), "init"); }
BackendResult<StoredRecording> PlaceholderBackend::store(const std::filesystem::path&, const core::RecordingStart&,
                                                         ProgressFn) {
    return not_supported(backend_id(), "store");
}
BackendResult<std::uint64_t> PlaceholderBackend::fetch(const std::string&, const std::filesystem::path&, ProgressFn) {
    return not_supported(backend_id(), "fetch");
}
BackendResult<std::vector<StoredEntry>> PlaceholderBackend::list() { return not_supported(backend_id(), "list"); }
BackendResult<void> PlaceholderBackend::remove(const std::vector<std::string>&) {
    return not_supported(backend_id(), "delete");
}

// Replaces the common set: the three flags that are false in `kRemoteCaps` are true for this kind.
BackendCapabilities SelfHostedBackend::capabilities() const {
    return BackendCapabilities{true, true, true, true, true, true, true};
}

// An error rather than an empty optional, so "could not ask" stays distinct from "nothing to
// report".
BackendResult<std::optional<std::string>> SelfHostedBackend::remote_info() {
    return not_supported("selfhosted", "remote info");
}

// Each call makes a new object; callers share ownership and may keep it longer than the back end.
std::shared_ptr<BackendExtension> SelfHostedBackend::extension() { return std::make_shared<SelfHostedExtension>(); }

// A missing setting gives an empty string, not an error, so building the back end succeeds without
// an address.
std::string backend_base_url(const std::map<std::string, std::string>& settings) {
    auto it = settings.find("base_url");
    return it == settings.end() ? std::string() : it->second;
}

// Matches `kind` exactly, including case: "S3" ends in the unknown-backend error. `local_root` is
// used only by "local" and `settings` only by "selfhosted". Nothing touches the disk here; the
// caller still has to run `init`.
BackendResult<std::shared_ptr<Backend>> make_backend(std::string_view kind, const std::string& local_root,
                                                     const std::map<std::string, std::string>& settings) {
    if (kind == "local") return std::shared_ptr<Backend>(std::make_shared<LocalBackend>(local_root));
    if (kind == "s3") return std::shared_ptr<Backend>(std::make_shared<S3Backend>());
    if (kind == "bunny") return std::shared_ptr<Backend>(std::make_shared<BunnyBackend>());
    if (kind == "selfhosted")
        return std::shared_ptr<Backend>(std::make_shared<SelfHostedBackend>(backend_base_url(settings)));
    return BackendError::unknown_backend(std::string(kind));
}

}  // namespace korvalen::backend
