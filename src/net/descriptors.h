#pragma once
// The process's open-descriptor budget, shared by every listener: the soft limit is raised at
// start, a reserve stays untouched by accept loops (the log file, uploads in progress, data
// connections and files of sessions already admitted), and every listener keeps a floor of
// its own, so a flood on one port cannot starve another.

#include <cstdint>
#include <mutex>
#include <vector>

namespace tolvane::net {

// Sets the soft limit of open descriptors to `wanted` (0: the hard limit), never above the
// hard limit. Returns the soft limit in force afterwards.
uint64_t SetDescriptorLimit(uint64_t wanted);

class DescriptorBudget {
public:
    // The one budget of the process. Until Configure is called it admits everything.
    static DescriptorBudget& Process();

    // `limit` is the soft limit in force; `reserve` descriptors are kept out of reach of
    // accept loops, besides those open right now.
    void Configure(uint64_t limit, uint64_t reserve);
    // A listener's place in the budget.
    int Register();
    // Takes one descriptor for an accepted connection of the listener; false when that would
    // eat into the reserve or into another listener's floor.
    bool TryTake(int listener, int acceptedFd);
    void Give(int listener);

private:
    std::mutex mu_;
    bool limited_ = false;
    uint64_t limit_ = 0;
    uint64_t reserve_ = 0;
    int64_t capacity_ = 0;  // descriptors accept loops may use between them
    std::vector<int64_t> used_;
};

}  // namespace tolvane::net
