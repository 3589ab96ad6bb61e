#include "net/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace tolvane::net {
namespace {

// The floor of each listener: what it can always take however busy the others are.
constexpr int64_t kMaxFloor = 64;

int64_t openDescriptors() {
    std::error_code ec;
    int64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    return count;
}

}  // namespace

uint64_t SetDescriptorLimit(uint64_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    rlim_t target = limit.rlim_max;
    if (wanted > 0 && (limit.rlim_max == RLIM_INFINITY || wanted < limit.rlim_max)) target = wanted;
    if (target != limit.rlim_cur) {
        rlimit raised = limit;
        raised.rlim_cur = target;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    return limit.rlim_cur;
}

DescriptorBudget& DescriptorBudget::Process() {
    static DescriptorBudget budget;
    return budget;
}

void DescriptorBudget::Configure(uint64_t limit, uint64_t reserve) {
    std::lock_guard lock(mu_);
    limited_ = limit > 0 && limit < static_cast<uint64_t>(INT64_MAX);
    limit_ = limit;
    reserve_ = reserve;
    capacity_ = limited_ ? std::max<int64_t>(0, static_cast<int64_t>(limit) - static_cast<int64_t>(reserve) - openDescriptors()) : 0;
}

int DescriptorBudget::Register() {
    std::lock_guard lock(mu_);
    used_.push_back(0);
    return static_cast<int>(used_.size()) - 1;
}

bool DescriptorBudget::TryTake(int listener, int acceptedFd) {
    std::lock_guard lock(mu_);
    auto& mine = used_.at(static_cast<size_t>(listener));
    if (limited_) {
        // SECURITY: descriptors are handed out lowest first, so a number this high means the
        // reserve is already being eaten into, whoever holds the others.
        if (acceptedFd >= 0 && static_cast<uint64_t>(acceptedFd) + reserve_ >= limit_) return false;
        int64_t floor = floorLocked();
        int64_t total = 0;
        int64_t keptForOthers = 0;
        for (size_t i = 0; i < used_.size(); ++i) {
            total += used_[i];
            if (&used_[i] != &mine) keptForOthers += std::max<int64_t>(0, floor - used_[i]);
        }
        if (total + 1 + keptForOthers > capacity_) return false;
    }
    ++mine;
    return true;
}

void DescriptorBudget::Give(int listener) {
    std::lock_guard lock(mu_);
    --used_.at(static_cast<size_t>(listener));
}

int64_t DescriptorBudget::floorLocked() const {
    int64_t n = static_cast<int64_t>(used_.size());
    return std::min(kMaxFloor, capacity_ / std::max<int64_t>(1, 2 * n));
}

bool DescriptorBudget::LeavesReserve(int fd) {
    std::lock_guard lock(mu_);
    if (!limited_ || fd < 0) return true;
    // SECURITY: descriptors are handed out lowest first, so at least fd + 1 are open. Accepts
    // never touch the reserve, so half of it is for what admitted sessions open (their data
    // connections and files still open under a flood of connections); the other half, and what
    // each listener has not yet used of its floor, stay out of every session's reach, so one
    // client opening handles cannot stop the servers answering.
    int64_t floor = floorLocked();
    int64_t keptForListeners = 0;
    for (int64_t used : used_) keptForListeners += std::max<int64_t>(0, floor - used);
    int64_t kept = static_cast<int64_t>(reserve_ / 2) + keptForListeners;
    return static_cast<int64_t>(fd) + 1 + kept <= static_cast<int64_t>(limit_);
}

bool DescriptorBudget::RoomForAnother() {
    {
        std::lock_guard lock(mu_);
        if (!limited_) return true;
    }
    // The lowest free number is the one the next open gets.
    int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe < 0) return false;  // none left at all
    ::close(probe);
    return LeavesReserve(probe);
}

}  // namespace tolvane::net
