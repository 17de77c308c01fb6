// Runs one piece of work per row of a pass, in parallel, and hands each outcome to `done` one at
// a time (in the order the rows finish). The calling thread takes rows itself, so the pass ends
// even when no helper ever gets a thread of the pool; helpers that start after the pass ended do
// nothing. `cancelled` is polled before each row: rows not yet started are then left out.
// Rows are taken in the order of `order` (a permutation of 0..rows-1; empty: 0, 1, 2, …):
// handing out the largest first keeps one big slice from running alone at the end of a pass.
#pragma once

#include "commands/registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

namespace korvalen::commands {

template <class Outcome>
void run_parallel_pass(std::size_t rows, const Post& post, unsigned parallelism,
                       const std::function<Outcome(std::size_t)>& work,
                       const std::function<void(std::size_t, Outcome&)>& done, const std::function<bool()>& cancelled,
                       std::vector<std::size_t> order = {}) {
    struct Shared {
        std::atomic<std::size_t> next{0};
        std::mutex mu;
        std::condition_variable cv;
        std::size_t active = 0;  // guarded by mu
        bool finished = false;   // guarded by mu
        const std::function<Outcome(std::size_t)>* work = nullptr;
        const std::function<void(std::size_t, Outcome&)>* done = nullptr;
        const std::function<bool()>* cancelled = nullptr;
        std::size_t rows = 0;
        std::vector<std::size_t> order;
        std::mutex done_mu;
    };
    auto sh = std::make_shared<Shared>();
    sh->work = &work;
    sh->done = &done;
    sh->cancelled = &cancelled;
    sh->rows = rows;
    if (order.size() != rows) {
        order.resize(rows);
        for (std::size_t i = 0; i < rows; ++i) order[i] = i;
    }
    sh->order = std::move(order);

    auto take_rows = [](Shared& s) {
        for (;;) {
            if ((*s.cancelled)()) return;
            const std::size_t n = s.next.fetch_add(1);
            if (n >= s.rows) return;
            const std::size_t i = s.order[n];
            Outcome out = (*s.work)(i);
            std::lock_guard lk(s.done_mu);
            (*s.done)(i, out);
        }
    };

    if (parallelism == 0) parallelism = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t helpers = post ? std::min<std::size_t>(parallelism - 1, rows > 0 ? rows - 1 : 0) : 0;
    for (std::size_t h = 0; h < helpers; ++h) {
        post([sh, take_rows] {
            {
                std::lock_guard lk(sh->mu);
                if (sh->finished) return;
                ++sh->active;
            }
            take_rows(*sh);
            {
                std::lock_guard lk(sh->mu);
                --sh->active;
            }
            sh->cv.notify_all();
        });
    }
    take_rows(*sh);
    std::unique_lock lk(sh->mu);
    sh->finished = true;
    sh->cv.wait(lk, [&] { return sh->active == 0; });
}

// The row positions ordered by `size_of(position)`, largest first (equal sizes keep their order).
template <class SizeOf>
std::vector<std::size_t> largest_first(std::size_t rows, SizeOf size_of) {
    std::vector<std::pair<std::uintmax_t, std::size_t>> keyed;
    keyed.reserve(rows);
    for (std::size_t i = 0; i < rows; ++i) keyed.emplace_back(size_of(i), i);
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<std::size_t> order;
    order.reserve(rows);
    for (const auto& k : keyed) order.push_back(k.second);
    return order;
}

}  // namespace korvalen::commands
