/*
 * Serves an updater's manifest and packages from memory, with deliveries that can be refused, cut
 * short or slowed to a crawl. The setters and both request handlers share their state under mu_,
 * because the server may run handlers on other threads than the test's. Each handler notes the
 * request and copies what it needs under the lock, then answers without it, so a slow download
 * does not hold up the setters. The routes capture this, so the shelf must outlive the server's
 * use of them.
 */
#include "cloud_double/releases.hpp"

#include <httplib.h>

#include <algorithm>
#include <thread>

namespace korvalen::test {

void ReleaseShelf::set_manifest(std::optional<std::string> body) {
    std::lock_guard lock(mu_);
    // Passing nullopt takes the manifest away again, and a request without Authorization then gets
    // a 404.
    anonymous_ = std::move(body);
}

void ReleaseShelf::set_signed_in_manifest(std::optional<std::string> body) {
    std::lock_guard lock(mu_);
    signed_in_ = std::move(body);
}

void ReleaseShelf::set_package(const std::string& name, std::string bytes, Delivery delivery) {
    std::lock_guard lock(mu_);
    // The bytes sit behind a shared pointer, so a download under way keeps its buffer when the
    // same name is set again.
    Package p{std::make_shared<const std::string>(std::move(bytes)), delivery};
    auto it = std::find_if(packages_.begin(), packages_.end(), [&](auto& e) { return e.first == name; });
    if (it != packages_.end())
        it->second = std::move(p);
    else
        packages_.emplace_back(name, std::move(p));
}

std::vector<std::string> ReleaseShelf::manifest_authorizations() const {
    std::lock_guard lock(mu_);
    return manifest_auth_;
}

std::vector<std::string> ReleaseShelf::package_authorizations() const {
    std::lock_guard lock(mu_);
    return package_auth_;
}

void ReleaseShelf::install(httplib::Server& server) {
    server.Get("/recorder/version.json", [this](const httplib::Request& req, httplib::Response& res) {
        std::string auth = req.get_header_value("Authorization");
        std::optional<std::string> body;
        {
            std::lock_guard lock(mu_);
            // Noted before the lookup, so requests that end in a 404 are listed too.
            manifest_auth_.push_back(auth);
            // The header's value is not checked: any non-empty one selects the signed-in manifest.
            body = !auth.empty() && signed_in_ ? signed_in_ : anonymous_;
        }
        if (!body) {
            res.status = 404;
            res.set_content(R"({"error":"not found"})", "application/json");
            return;
        }
        res.set_content(*body, "application/json");
    });
    server.Get("/releases/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        std::string name = req.matches[1];
        std::optional<Package> found;
        {
            std::lock_guard lock(mu_);
            package_auth_.push_back(req.get_header_value("Authorization"));
            auto it = std::find_if(packages_.begin(), packages_.end(), [&](auto& e) { return e.first == name; });
            if (it != packages_.end()) found = it->second;
        }
        // A set status wins over stored bytes, while an unknown name gives 404.
        if (!found || found->delivery.status) {
            res.status = found ? *found->delivery.status : 404;
            res.set_content("no such package", "text/plain");
            return;
        }
        Package p = *found;
        // A cut beyond the package changes nothing here: truncate_at 100 on 40 bytes gives an end
        // of 40.
        std::size_t end = p.delivery.truncate_at ? std::min(*p.delivery.truncate_at, p.bytes->size()) : p.bytes->size();
        auto write_some = [p, end](std::size_t offset, httplib::DataSink& sink) {
            // The last byte fails the offset + 1 < end test and goes out below, without the wait.
            if (p.delivery.trickle_after && offset >= *p.delivery.trickle_after && offset + 1 < end) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                return sink.write(p.bytes->data() + offset, 1);  // fails once the client has gone
            }
            std::size_t n = std::min(end - offset, p.delivery.piece);
            // Ends a piece exactly where the trickle starts: with piece 16384 and trickle_after
            // 20000 the writes are 16384 bytes, 3616 bytes, then single ones.
            if (p.delivery.trickle_after && offset < *p.delivery.trickle_after)
                n = std::min(n, *p.delivery.trickle_after - offset);
            if (offset < end) sink.write(p.bytes->data() + offset, n);
            return true;
        };
        if (p.delivery.chunked) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [p, end, write_some](std::size_t offset, httplib::DataSink& sink) {
                                                 if (offset >= end) {
                                                     if (p.delivery.truncate_at)
                                                         return false;  // break off without the final chunk
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return write_some(offset, sink);
                                             });
            return;
        }
        // The full size is announced even when end is lower, so the client can tell that the body
        // is short.
        res.set_content_provider(p.bytes->size(), "application/octet-stream",
                                 [end, write_some](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset >= end) return false;  // closes before the announced length
                                     return write_some(offset, sink);
                                 });
    });
}

}  // namespace korvalen::test
