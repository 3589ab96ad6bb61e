#pragma once
// Process-wide counters and gauges, rendered in the Prometheus text exposition format. Every
// series is registered once with its label set fixed; an increment is one atomic operation on
// a series found by index, with no allocation and no lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::core {

class Counter {
public:
    void Add(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
    uint64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<uint64_t> value_{0};
};

class Gauge {
public:
    void Add(int64_t n) { value_.fetch_add(n, std::memory_order_relaxed); }
    void Set(int64_t n) { value_.store(n, std::memory_order_relaxed); }
    int64_t Value() const { return value_.load(std::memory_order_relaxed); }

private:
    std::atomic<int64_t> value_{0};
};

using MetricLabels = std::vector<std::pair<std::string, std::string>>;

// Families of series and their text. Registration takes a lock; the references it returns
// stay valid as long as the registry.
class MetricsRegistry {
public:
    Counter& AddCounter(std::string_view name, std::string_view help, MetricLabels labels = {});
    Gauge& AddGauge(std::string_view name, std::string_view help, MetricLabels labels = {});
    // A gauge whose value is read when the metrics are rendered.
    void AddGaugeReader(std::string_view name, std::string_view help, std::function<int64_t()> read,
                        MetricLabels labels = {});

    // Every family in the order of registration: HELP and TYPE lines, then one line per series.
    std::string Render() const;

private:
    struct Series {
        MetricLabels labels;
        std::unique_ptr<Counter> counter;
        std::unique_ptr<Gauge> gauge;
        std::function<int64_t()> read;
    };
    struct Family {
        std::string name;
        std::string help;
        std::string_view type;
        std::vector<Series> series;
    };
    Family& family(std::string_view name, std::string_view help, std::string_view type);

    mutable std::mutex mu_;
    std::vector<Family> families_;
};

// A label value or HELP text as the exposition format writes it: backslash and line feed
// escaped, and the double quote too inside a label value.
std::string EscapeLabelValue(std::string_view value);
std::string EscapeHelp(std::string_view help);

// What the server counts, each kind with its label value.
enum class Protocol { ftp, sftp, web };
enum class LoginOutcome { ok, failed, throttled };  // failed: checked and wrong; throttled: not checked
enum class Direction { download, upload };
enum class TransferResult { complete, aborted, failed };
enum class RefusedBy { descriptors, per_address, total, random_early };

// The server's own series in the process's registry.
class ServerMetrics {
public:
    static ServerMetrics& Process();

    void ConnectionOpened(Protocol p) { connectionsOpen_[idx(p)]->Add(1); }
    void ConnectionClosed(Protocol p) { connectionsOpen_[idx(p)]->Add(-1); }
    void Login(Protocol p, LoginOutcome r) { logins_[idx(p)][idx(r)]->Add(); }
    void TransferBytes(Protocol p, Direction d, uint64_t bytes) { transferBytes_[idx(p)][idx(d)]->Add(bytes); }
    void Transfer(Protocol p, Direction d, TransferResult r) { transfers_[idx(p)][idx(d)][idx(r)]->Add(); }
    // A transfer of `bytes` file payload that ended as `r`.
    void TransferEnded(Protocol p, Direction d, TransferResult r, uint64_t bytes) {
        TransferBytes(p, d, bytes);
        Transfer(p, d, r);
    }
    void LimitRefusal(RefusedBy why) { refusals_[idx(why)]->Add(); }
    void WebSessions(int64_t count) { webSessions_->Set(count); }
    // The version build_info names; the first call registers it.
    void SetVersion(std::string_view version);

    std::string Render() const { return registry_.Render(); }

private:
    ServerMetrics();
    template <class E>
    static size_t idx(E e) { return static_cast<size_t>(e); }

    MetricsRegistry registry_;
    std::once_flag versionOnce_;
    std::array<Gauge*, 3> connectionsOpen_{};
    std::array<std::array<Counter*, 3>, 3> logins_{};
    std::array<std::array<Counter*, 2>, 3> transferBytes_{};
    std::array<std::array<std::array<Counter*, 3>, 2>, 3> transfers_{};
    std::array<Counter*, 4> refusals_{};
    Gauge* webSessions_ = nullptr;
};

}  // namespace tolvane::core
