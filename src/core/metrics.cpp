/*
 * Registers metric series and renders them as the text a Prometheus scrape reads. Registration,
 * under the registry's lock, files a series under the family of its name and hands back a
 * reference to its Counter or Gauge. ServerMetrics keeps these as pointers in arrays indexed by
 * enum value, so counting an event needs neither the lock nor a name lookup. Render takes the
 * lock, walks the families and loads each value, or calls the reader function where the value is
 * computed on demand.
 */
#include "core/metrics.h"

#include <sys/resource.h>

#include <filesystem>

#include <fmt/format.h>

namespace tolvane::core {

namespace {

// The words in these arrays follow the order of the enumerators in metrics.h: idx turns an enum
// value into the position, so a word moved here alone would put counts under the wrong label.
constexpr std::array kProtocols{"ftp", "sftp", "web"};
constexpr std::array kLoginResults{"ok", "failed", "throttled"};
constexpr std::array kDirections{"download", "upload"};
constexpr std::array kTransferResults{"complete", "aborted", "failed"};
constexpr std::array kRefusalLimits{"descriptors", "per_address", "total", "random_early"};

std::string escape(std::string_view text, bool quote) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && quote) out += "\\\"";
        else out += c;
    }
    return out;
}

// Descriptors open in this process: the entries of /proc/self/fd, less the one the listing
// itself holds open.
int64_t openDescriptors() {
    std::error_code ec;
    int64_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
    // An unreadable directory leaves the count at 0, which must not become -1.
    return count > 0 ? count - 1 : 0;
}

// Gives -1 both for no limit and for a limit that cannot be read.
int64_t descriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
    return static_cast<int64_t>(limit.rlim_cur);
}

}  // namespace

std::string EscapeLabelValue(std::string_view value) { return escape(value, true); }
std::string EscapeHelp(std::string_view help) { return escape(help, false); }

// Caller holds mu_. The first registration of a name fixes its help and type; later ones are
// ignored. The reference returned holds only until another family is added, since the vector may
// then move its elements.
MetricsRegistry::Family& MetricsRegistry::family(std::string_view name, std::string_view help, std::string_view type) {
    for (auto& f : families_)
        if (f.name == name) return f;
    return families_.emplace_back(Family{std::string(name), std::string(help), type, {}});
}

Counter& MetricsRegistry::AddCounter(std::string_view name, std::string_view help, MetricLabels labels) {
    std::lock_guard lock(mu_);
    auto& series = family(name, help, "counter").series.emplace_back(Series{std::move(labels), {}, {}, {}});
    // The counter has its own heap allocation, so the reference handed out survives when the
    // vectors grow and move their elements.
    series.counter = std::make_unique<Counter>();
    return *series.counter;
}

Gauge& MetricsRegistry::AddGauge(std::string_view name, std::string_view help, MetricLabels labels) {
    std::lock_guard lock(mu_);
    auto& series = family(name, help, "gauge").series.emplace_back(Series{std::move(labels), {}, {}, {}});
    series.gauge = std::make_unique<Gauge>();
    return *series.gauge;
}

void MetricsRegistry::AddGaugeReader(std::string_view name, std::string_view help, std::function<int64_t()> read,
                                     MetricLabels labels) {
    std::lock_guard lock(mu_);
    family(name, help, "gauge").series.emplace_back(Series{std::move(labels), {}, {}, std::move(read)});
}

// The lock is held while reader functions run, so a reader must not register with or render this
// same registry: the mutex is not recursive. Counters keep moving meanwhile, so the values are no
// snapshot of one moment.
std::string MetricsRegistry::Render() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& f : families_) {
        out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", f.name, EscapeHelp(f.help), f.name, f.type);
        for (const auto& s : f.series) {
            out += f.name;
            if (!s.labels.empty()) {
                out += '{';
                for (size_t i = 0; i < s.labels.size(); ++i)
                    out += fmt::format("{}{}=\"{}\"", i ? "," : "", s.labels[i].first, EscapeLabelValue(s.labels[i].second));
                out += '}';
            }
            // The method that registered the series set one of the three; a reader must hold a
            // function, as calling an empty one throws.
            if (s.counter) out += fmt::format(" {}\n", s.counter->Value());
            else if (s.gauge) out += fmt::format(" {}\n", s.gauge->Value());
            else out += fmt::format(" {}\n", s.read());
        }
    }
    return out;
}

ServerMetrics& ServerMetrics::Process() {
    static ServerMetrics metrics;
    return metrics;
}

// Each label combination is registered up front, so it shows as 0 before its first event.
// transfers_, for example, gets 3 protocols x 2 directions x 3 results = 18 counters.
ServerMetrics::ServerMetrics() {
    for (size_t p = 0; p < kProtocols.size(); ++p)
        connectionsOpen_[p] = &registry_.AddGauge("tolvane_connections_open", "Client connections open now.",
                                                  {{"protocol", kProtocols[p]}});
    for (size_t p = 0; p < kProtocols.size(); ++p)
        for (size_t r = 0; r < kLoginResults.size(); ++r)
            logins_[p][r] = &registry_.AddCounter("tolvane_logins_total", "Login attempts by their outcome.",
                                                  {{"protocol", kProtocols[p]}, {"result", kLoginResults[r]}});
    for (size_t p = 0; p < kProtocols.size(); ++p)
        for (size_t d = 0; d < kDirections.size(); ++d)
            transferBytes_[p][d] = &registry_.AddCounter("tolvane_transfer_bytes_total", "File payload bytes moved.",
                                                         {{"protocol", kProtocols[p]}, {"direction", kDirections[d]}});
    for (size_t p = 0; p < kProtocols.size(); ++p)
        for (size_t d = 0; d < kDirections.size(); ++d)
            for (size_t r = 0; r < kTransferResults.size(); ++r)
                transfers_[p][d][r] = &registry_.AddCounter(
                    "tolvane_transfers_total", "File transfers by how they ended.",
                    {{"protocol", kProtocols[p]}, {"direction", kDirections[d]}, {"result", kTransferResults[r]}});
    for (size_t l = 0; l < kRefusalLimits.size(); ++l)
        refusals_[l] = &registry_.AddCounter("tolvane_limit_refusals_total", "Connections refused by a limit.",
                                             {{"limit", kRefusalLimits[l]}});
    webSessions_ = &registry_.AddGauge("tolvane_web_sessions", "Web sessions alive now.");
    registry_.AddGaugeReader("process_open_fds", "Number of open file descriptors.", openDescriptors);
    registry_.AddGaugeReader("process_max_fds", "Maximum number of open file descriptors.", descriptorLimit);
}

void ServerMetrics::SetVersion(std::string_view version) {
    // Later calls change nothing, even with another version.
    std::call_once(versionOnce_, [&] {
        registry_.AddGaugeReader("tolvane_build_info", "The running build; always 1.", [] { return int64_t{1}; },
                                 {{"version", std::string(version)}});
    });
}

}  // namespace tolvane::core
