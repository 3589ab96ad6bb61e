/*
 * Counts open passive listeners per client address in one table, which the owner shares with the
 * places it hands out. TryTake adds one under the lock and returns a movable place, whose Release,
 * also run by its destructor, takes it off again. SetRange changes the bound for later calls only.
 */
#include "ftp/passive_ports.h"

#include <algorithm>


namespace tolvane::ftp {

struct PassivePlaces::Table {
    std::mutex mu;
    int bound = 1;
    std::unordered_map<std::string, int> open;  // listeners per address, only addresses with some
};

PassivePlaces::Place& PassivePlaces::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Release();
        table_ = std::move(other.table_);
        host_ = std::move(other.host_);
    }
    return *this;
}

void PassivePlaces::Place::Release() {
    if (!table_) return;
    std::lock_guard lock(table_->mu);
    auto it = table_->open.find(host_);
    if (it != table_->open.end() && --it->second <= 0) table_->open.erase(it);
    table_.reset();
}

PassivePlaces::PassivePlaces() : table_(std::make_shared<Table>()) {}

// A range of 7 ports gives 3, a range of 1 still gives 1.
int PassivePlaces::BoundFor(int rangeSize) { return std::max(1, rangeSize / 2); }

void PassivePlaces::SetRange(int rangeSize) {
    std::lock_guard lock(table_->mu);
    table_->bound = BoundFor(rangeSize);
}

std::optional<PassivePlaces::Place> PassivePlaces::TryTake(const std::string& host) {
    std::lock_guard lock(table_->mu);
    // The bound is at least 1, so a refused address has a count above zero and no empty entry
    // stays behind.
    int& held = table_->open[host];
    if (held >= table_->bound) return std::nullopt;
    ++held;
    return Place(table_, host);
}

}  // namespace tolvane::ftp
