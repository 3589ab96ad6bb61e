#pragma once
// The bound on the passive listeners one client address may hold open at once.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace tolvane::ftp {

// The passive listeners open per client address. SECURITY: one address (one client with many
// control connections) holds at most half the range, so the other clients always find a port.
class PassivePlaces {
    struct Table;

public:
    // One open passive listener's place; given back when it is destroyed or Released.
    class Place {
    public:
        Place() = default;
        Place(Place&&) noexcept = default;
        Place& operator=(Place&& other) noexcept;
        ~Place() { Release(); }
        void Release();

    private:
        friend class PassivePlaces;
        Place(std::shared_ptr<Table> table, std::string host) : table_(std::move(table)), host_(std::move(host)) {}
        std::shared_ptr<Table> table_;
        std::string host_;
    };

    PassivePlaces();
    // The bound for a range of `rangeSize` ports: half of it, at least one.
    static int BoundFor(int rangeSize);
    void SetRange(int rangeSize);
    // A place for a new listener of the address, or nothing when it holds its share already.
    std::optional<Place> TryTake(const std::string& host);

private:
    std::shared_ptr<Table> table_;
};

}  // namespace tolvane::ftp
