/*
 * Checks metrics as rendered text: the tests register counters and gauges, change them through the
 * returned references and compare Render() with the expected output. Escaping of label values and
 * help text is tested both alone and through a full render. One test counts from several threads
 * at once, and the last one looks at the server's own set of metrics.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tolvane::core {
namespace {

TEST(MetricsRegistry, RendersFamiliesWithHelpTypeAndSeries) {
    MetricsRegistry registry;
    auto& ok = registry.AddCounter("x_total", "Things.", {{"kind", "ok"}});
    registry.AddCounter("x_total", "Things.", {{"kind", "bad"}, {"where", "here"}});
    auto& open = registry.AddGauge("y", "Open now.");
    registry.AddGaugeReader("z", "Read late.", [] { return int64_t{-3}; });
    // ok is used after three further registrations, so the registry must keep returned references
    // valid as it grows. The gauge goes 0 + 2 - 1 = 1, and the untouched second x_total counter
    // renders as 0 under the same HELP and TYPE lines.
    ok.Add(5);
    open.Add(2);
    open.Add(-1);
    EXPECT_EQ(registry.Render(),
              "# HELP x_total Things.\n# TYPE x_total counter\n"
              "x_total{kind=\"ok\"} 5\n"
              "x_total{kind=\"bad\",where=\"here\"} 0\n"
              "# HELP y Open now.\n# TYPE y gauge\ny 1\n"
              "# HELP z Read late.\n# TYPE z gauge\nz -3\n");
}

TEST(MetricsRegistry, EscapesLabelValuesAndHelp) {
    struct Case {
        std::string raw, label, help;
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},
        {"a\"b", "a\\\"b", "a\"b"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"two\nlines", "two\\nlines", "two\\nlines"},
        {"\\\n\"", "\\\\\\n\\\"", "\\\\\\n\""},
        {"", "", ""},
    };
    // Label values escape backslash, newline and double quote, while help text leaves the quote
    // alone. The three characters backslash, newline, quote thus become six in a label and five in
    // help.
    for (const auto& c : cases) {
        EXPECT_EQ(EscapeLabelValue(c.raw), c.label) << c.raw;
        EXPECT_EQ(EscapeHelp(c.raw), c.help) << c.raw;
    }
    MetricsRegistry registry;
    registry.AddCounter("e_total", "Line\none \\ \"q\"", {{"v", "x\"\n\\"}});
    EXPECT_EQ(registry.Render(), "# HELP e_total Line\\none \\\\ \"q\"\n# TYPE e_total counter\n"
                                 "e_total{v=\"x\\\"\\n\\\\\"} 0\n");
}

TEST(MetricsRegistry, CountersFromManyThreadsLoseNothing) {
    MetricsRegistry registry;
    auto& counter = registry.AddCounter("c_total", "Counted.");
    constexpr int kThreads = 4, kEach = 10000;
    uint64_t seen = 0;
    {
        // The inner scope joins the threads when this vector is destroyed. The total, 4 * 10000 =
        // 40000, can be checked exactly only after that.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < kEach; ++i) counter.Add();
            });
        // Read while they count: a counter never goes down.
        for (int i = 0; i < 100; ++i) {
            uint64_t now = counter.Value();
            EXPECT_GE(now, seen);
            seen = now;
        }
    }
    EXPECT_EQ(counter.Value(), uint64_t{kThreads} * kEach);
}

TEST(ServerMetrics, EverySeriesOfTheServerIsThereFromTheStart) {
    // The test gets a reference to an object it did not create, so the exact counts below need
    // these series to be untouched before.
    auto& metrics = ServerMetrics::Process();
    metrics.SetVersion("9.9.9");
    metrics.SetVersion("ignored");
    metrics.Login(Protocol::sftp, LoginOutcome::throttled);
    metrics.TransferEnded(Protocol::web, Direction::upload, TransferResult::aborted, 7);
    metrics.LimitRefusal(RefusedBy::per_address);
    std::string text = metrics.Render();
    // The newline that ends an expected line keeps a value of 1 from matching 10. Series without
    // any event must already show 0.
    for (const char* line : {
             "tolvane_connections_open{protocol=\"ftp\"} 0\n",
             "tolvane_logins_total{protocol=\"sftp\",result=\"throttled\"} 1\n",
             "tolvane_logins_total{protocol=\"web\",result=\"ok\"} 0\n",
             "tolvane_transfer_bytes_total{protocol=\"web\",direction=\"upload\"} 7\n",
             "tolvane_transfers_total{protocol=\"web\",direction=\"upload\",result=\"aborted\"} 1\n",
             "tolvane_transfers_total{protocol=\"ftp\",direction=\"download\",result=\"complete\"} 0\n",
             "tolvane_limit_refusals_total{limit=\"per_address\"} 1\n",
             "tolvane_web_sessions 0\n",
             "tolvane_build_info{version=\"9.9.9\"} 1\n",
             "# TYPE process_open_fds gauge\n",
             "# TYPE process_max_fds gauge\n",
         })
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_EQ(text.find("ignored"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::core
