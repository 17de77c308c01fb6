// The four back-end kinds that `make_backend` builds (see backend.hpp for the table).
#pragma once

#include "backend/backend.hpp"

namespace korvalen::backend {

// Files under a root folder. Keys are full paths. Holds no index: `list` is always empty.
class LocalBackend final : public Backend {
public:
    explicit LocalBackend(std::filesystem::path root) : root_(std::move(root)) {}
    const std::filesystem::path& root() const { return root_; }

    std::string backend_id() const override { return "local"; }
    std::string display_name() const override { return "Local (this PC)"; }
    BackendCapabilities capabilities() const override { return {}; }
    BackendResult<void> init() override;
    BackendResult<StoredRecording> store(const std::filesystem::path& source, const core::RecordingStart& request,
                                         ProgressFn progress) override;
    BackendResult<std::uint64_t> fetch(const std::string& key, const std::filesystem::path& destination,
                                       ProgressFn progress) override;
    BackendResult<std::vector<StoredEntry>> list() override;
    BackendResult<void> remove(const std::vector<std::string>& keys) override;

private:
    std::filesystem::path root_;
};

// The remote kinds whose storage is not built yet: every storage operation answers
// "<backend_id> back end: <operation> not supported yet"; capabilities are the remote kinds'
// common set unless a kind says otherwise.
class PlaceholderBackend : public Backend {
public:
    BackendCapabilities capabilities() const override;
    BackendResult<void> init() override;
    BackendResult<StoredRecording> store(const std::filesystem::path&, const core::RecordingStart&,
                                         ProgressFn) override;
    BackendResult<std::uint64_t> fetch(const std::string&, const std::filesystem::path&, ProgressFn) override;
    BackendResult<std::vector<StoredEntry>> list() override;
    BackendResult<void> remove(const std::vector<std::string>&) override;
};

class S3Backend final : public PlaceholderBackend {
public:
    std::string backend_id() const override { return "s3"; }
    std::string display_name() const override { return "S3 / R2 / MinIO"; }
};

class BunnyBackend final : public PlaceholderBackend {
public:
    std::string backend_id() const override { return "bunny"; }
    std::string display_name() const override { return "BunnyCDN Storage"; }
};

class SelfHostedBackend final : public PlaceholderBackend {
public:
    explicit SelfHostedBackend(std::string base_url) : base_url_(std::move(base_url)) {}
    const std::string& base_url() const { return base_url_; }

    std::string backend_id() const override { return "selfhosted"; }
    std::string display_name() const override { return "Self-hosted (Korvalen Server)"; }
    BackendCapabilities capabilities() const override;
    BackendResult<std::optional<std::string>> remote_info() override;
    std::shared_ptr<BackendExtension> extension() override;

private:
    std::string base_url_;
};

}  // namespace korvalen::backend
