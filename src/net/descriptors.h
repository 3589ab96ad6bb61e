#pragma once
// The process's open-descriptor budget, shared by every listener: the soft limit is raised at
// start, a reserve stays untouched by accept loops (half of it for the files and data
// connections of sessions already admitted, half for the process itself), and every listener
// keeps a floor of its own that neither another port's flood nor what a session opens (files,
// data connections, passive listeners) can take, so no single client can starve the rest.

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
    // Whether a descriptor a session has opened (numbered `fd`) leaves half the reserve and
    // every listener's unused floor free; when it does not, the caller closes it and refuses
    // the request.
    bool LeavesReserve(int fd);
    // The same for a descriptor about to be opened (looks at the lowest free number).
    bool RoomForAnother();

private:
    int64_t floorLocked() const;
    std::mutex mu_;
    bool limited_ = false;
    uint64_t limit_ = 0;
    uint64_t reserve_ = 0;
    int64_t capacity_ = 0;  // descriptors accept loops may use between them
    std::vector<int64_t> used_;
};

}  // namespace tolvane::net
