// The release side of the cloud double: the updater's manifest and its packages.
//
//   GET /recorder/version.json  the signed-in manifest when the request carries Authorization
//                               and one is set, else the anonymous one; 404 when none is set
//   GET /releases/<name>        the package bytes set for <name>, delivered as its Delivery says
//
// Example:
//   cloud.releases().set_manifest(R"({"version":"0.2.0", ...})");            // anonymous (stable)
//   cloud.releases().set_package("korvalen-0.2.0.tar.gz", bytes);
//   auto url = cloud.releases().package_url("korvalen-0.2.0.tar.gz");
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace httplib {
class Server;
}

namespace korvalen::test {

// How a package goes out. Unset members leave the normal delivery.
struct Delivery {
    std::optional<int> status;               // answer with this status and no package
    bool chunked = false;                    // no Content-Length
    std::optional<std::size_t> truncate_at;  // send only so many bytes, then close
    std::size_t piece = 16 * 1024;           // bytes handed to the socket per write
    // After so many bytes, send one byte every 20 ms (a server that all but stops) until the
    // client goes away.
    std::optional<std::size_t> trickle_after;
};

class ReleaseShelf {
public:
    // Routes go in before the server's catch-all ones; the address is known once it is bound.
    void install(httplib::Server& server);
    void set_base(std::string base) { base_ = std::move(base); }

    // The manifest for anonymous requests (the stable build) and for signed-in ones.
    void set_manifest(std::optional<std::string> body);
    void set_signed_in_manifest(std::optional<std::string> body);
    void set_package(const std::string& name, std::string bytes, Delivery delivery = {});
    std::string manifest_url() const { return base_ + "/recorder/version.json"; }
    std::string package_url(const std::string& name) const { return base_ + "/releases/" + name; }

    // The Authorization header of each request, in order ("" when none was sent).
    std::vector<std::string> manifest_authorizations() const;
    std::vector<std::string> package_authorizations() const;

private:
    struct Package {
        std::shared_ptr<const std::string> bytes;
        Delivery delivery;
    };
    std::string base_;
    mutable std::mutex mu_;
    std::optional<std::string> anonymous_;                   // guarded by mu_
    std::optional<std::string> signed_in_;                   // guarded by mu_
    std::vector<std::pair<std::string, Package>> packages_;  // guarded by mu_
    std::vector<std::string> manifest_auth_;                 // guarded by mu_
    std::vector<std::string> package_auth_;                  // guarded by mu_
};

}  // namespace korvalen::test
