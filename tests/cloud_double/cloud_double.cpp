#include "cloud_double/cloud_double.hpp"
#include "cloud_double/releases.hpp"

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace korvalen::test {

struct CloudDouble::Impl {
    httplib::Server server;
    std::thread thread;
    int port = 0;
    ReleaseShelf releases;

    mutable std::mutex mu;
    std::condition_variable stop_cv;
    bool stopping = false;                                  // guarded by mu
    std::string encounters_body = "{}";                     // guarded by mu
    std::int64_t clock_offset_ms = 0;                       // guarded by mu
    std::map<std::string, Fault> faults;                    // guarded by mu
    std::map<std::string, int> hits;                        // guarded by mu
    std::map<std::string, std::function<std::string()>> routes;  // "METHOD path", guarded by mu

    // Sleeps for `d` unless the double is being stopped; returns false when stopping.
    bool wait(std::chrono::milliseconds d) {
        std::unique_lock lock(mu);
        return !stop_cv.wait_for(lock, d, [&] { return stopping; });
    }

    void serve(const std::string& key, const httplib::Request& req, httplib::Response& res) {
        std::function<std::string()> handler;
        Fault fault;
        bool has_fault = false;
        {
            std::lock_guard lock(mu);
            ++hits[req.path];
            auto r = routes.find(key);
            if (r != routes.end()) handler = r->second;
            auto f = faults.find(req.path);
            if (f != faults.end()) {
                fault = f->second;
                has_fault = true;
            }
        }
        std::string body = handler ? handler() : R"({"error":"not found"})";
        int status = handler ? 200 : 404;
        if (has_fault) {
            if (fault.status) status = *fault.status;
            if (fault.body) body = *fault.body;
            if (fault.delay_headers.count() > 0 && !wait(fault.delay_headers)) return;
        }
        res.status = status;
        if (has_fault && fault.chunked) {
            auto shared = std::make_shared<std::string>(std::move(body));
            res.set_chunked_content_provider(fault.content_type, [this, shared, fault](size_t offset, httplib::DataSink& sink) {
                if (offset == 0 && fault.delay_body.count() > 0 && !wait(fault.delay_body)) return false;
                std::size_t end = fault.truncate_at ? std::min(*fault.truncate_at, shared->size()) : shared->size();
                if (offset < end) sink.write(shared->data() + offset, std::min<std::size_t>(end - offset, 1024));
                if (offset >= end) {
                    if (fault.truncate_at) return false;  // break off without the final chunk
                    sink.done();
                }
                return true;
            });
            return;
        }
        if (!has_fault || (fault.delay_body.count() == 0 && !fault.truncate_at)) {
            res.set_content(body, has_fault ? fault.content_type.c_str() : "application/json");
            return;
        }
        auto shared = std::make_shared<std::string>(std::move(body));
        res.set_content_provider(
            shared->size(), fault.content_type,
            [this, shared, fault](size_t offset, size_t, httplib::DataSink& sink) {
                if (offset == 0 && fault.delay_body.count() > 0 && !wait(fault.delay_body)) return false;
                std::size_t end = fault.truncate_at ? std::min(*fault.truncate_at, shared->size()) : shared->size();
                if (offset < end) sink.write(shared->data() + offset, end - offset);
                return !fault.truncate_at;  // false closes the connection before the announced length
            });
    }
};

CloudDouble::CloudDouble() : impl_(std::make_unique<Impl>()) {
    auto* impl = impl_.get();
    impl->routes["GET /api/encounters"] = [impl] {
        std::lock_guard lock(impl->mu);
        return impl->encounters_body;
    };
    impl->routes["GET /api/time"] = [impl] {
        std::int64_t offset;
        {
            std::lock_guard lock(impl->mu);
            offset = impl->clock_offset_ms;
        }
        auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
        return R"({"utc_ms":)" + std::to_string(now.count() + offset) + "}";
    };
    auto dispatch = [impl](const char* method) {
        return [impl, method](const httplib::Request& req, httplib::Response& res) {
            impl->serve(std::string(method) + " " + req.path, req, res);
        };
    };
    impl->server.set_keep_alive_timeout(1);
    impl->releases.install(impl->server);
    impl->server.Get(".*", dispatch("GET"));
    impl->server.Post(".*", dispatch("POST"));
    impl->server.Put(".*", dispatch("PUT"));
    impl->server.Patch(".*", dispatch("PATCH"));
    impl->server.Delete(".*", dispatch("DELETE"));
    impl->port = impl->server.bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("cloud double: cannot bind 127.0.0.1");
    impl->releases.set_base("http://127.0.0.1:" + std::to_string(impl->port));
    impl->thread = std::thread([impl] { impl->server.listen_after_bind(); });
    // stop() only acts on a running server: wait until the accept loop runs.
    while (!impl->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

CloudDouble::~CloudDouble() {
    {
        std::lock_guard lock(impl_->mu);
        impl_->stopping = true;
    }
    impl_->stop_cv.notify_all();
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

ReleaseShelf& CloudDouble::releases() { return impl_->releases; }

int CloudDouble::port() const { return impl_->port; }
std::string CloudDouble::base() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }
std::string CloudDouble::api_base() const { return base() + "/api"; }

void CloudDouble::set_encounters_body(std::string body) {
    std::lock_guard lock(impl_->mu);
    impl_->encounters_body = std::move(body);
}

void CloudDouble::set_clock_offset_ms(std::int64_t offset_ms) {
    std::lock_guard lock(impl_->mu);
    impl_->clock_offset_ms = offset_ms;
}

void CloudDouble::set_route(const std::string& method, const std::string& path, std::function<std::string()> handler) {
    std::lock_guard lock(impl_->mu);
    impl_->routes[method + " " + path] = std::move(handler);
}

void CloudDouble::set_fault(const std::string& path, Fault fault) {
    std::lock_guard lock(impl_->mu);
    impl_->faults[path] = std::move(fault);
}

void CloudDouble::clear_fault(const std::string& path) {
    std::lock_guard lock(impl_->mu);
    impl_->faults.erase(path);
}

int CloudDouble::hits(const std::string& path) const {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->hits.find(path);
    return it == impl_->hits.end() ? 0 : it->second;
}

}  // namespace korvalen::test
