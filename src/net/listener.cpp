#include "net/listener.h"

#include <array>
#include <mutex>
#include <random>
#include <unordered_map>

#include <fmt/format.h>

#include "net/address.h"
#include "net/deadline.h"
#include "net/descriptors.h"
#include "net/proxy_protocol.h"
#include "net/spawn.h"

namespace tolvane::net {

namespace {

using namespace std::chrono_literals;

// Back-off after a failed accept (out of descriptors or memory): doubling, up to a second.
constexpr auto kFirstRetryPause = 5ms;
constexpr auto kLongestRetryPause = 1000ms;
// Refusals are logged at most this often per listener, with the number of those unlogged.
constexpr auto kRefusalLogPeriod = 1s;
// The share of early refusals when the random range starts, in percent.
constexpr int kFirstRefusalPercent = 30;
constexpr int64_t kHighestPort = 65535;

bool outOfResources(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

struct ListenerState {
    std::mutex mu;
    ListenerLimits limits;
    int budgetIndex = 0;
    std::optional<core::Protocol> protocol;
    std::unordered_map<std::string, int64_t> perAddress;
    int64_t counted = 0;
    std::minstd_rand random{std::random_device{}()};

    void uncount(const std::string& host) {
        std::lock_guard lock(mu);
        --counted;
        auto it = perAddress.find(host);
        if (it != perAddress.end() && --it->second <= 0) perAddress.erase(it);
    }
};

namespace {

// Binds the open acceptor to the endpoint and listens.
std::expected<tcp::acceptor, ListenFailure> bindAndListen(tcp::acceptor acceptor, const tcp::endpoint& endpoint) {
    boost::system::error_code ec;
    // Lets a port be reused while old connections on it linger in TIME_WAIT; a port that
    // another socket is listening on still fails to bind.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor.bind(endpoint, ec);
    if (ec) return std::unexpected(ListenFailure{"bind", ec});
    acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(ListenFailure{"listen", ec});
    return acceptor;
}

}  // namespace

std::expected<tcp::acceptor, ListenFailure> ListenAll(const asio::any_io_executor& executor, uint16_t port) {
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    tcp::endpoint endpoint(tcp::v6(), port);
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
        acceptor.set_option(asio::ip::v6_only(false), ec);
        if (ec) acceptor.close();
    }
    if (ec) {
        ec.clear();
        endpoint = tcp::endpoint(tcp::v4(), port);
        acceptor.open(tcp::v4(), ec);
        if (ec) return std::unexpected(ListenFailure{"socket", ec});
    }
    return bindAndListen(std::move(acceptor), endpoint);
}

std::expected<tcp::acceptor, ListenFailure> ListenAt(const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    tcp::endpoint plain(Unmapped(endpoint.address()), endpoint.port());
    tcp::acceptor acceptor(executor);
    boost::system::error_code ec;
    acceptor.open(plain.protocol(), ec);
    if (ec) return std::unexpected(ListenFailure{"socket", ec});
    return bindAndListen(std::move(acceptor), plain);
}

core::Result<uint16_t> CheckPort(int64_t port) {
    if (port < 0 || port > kHighestPort) return core::Fail(core::ErrorKind::invalid_argument, fmt::format("invalid port: {}", port));
    return static_cast<uint16_t>(port);
}

core::Error ListenError(uint16_t port, const ListenFailure& failure) {
    int code = failure.ec.value();
    return core::Error{core::KindOfErrno(code), fmt::format("listen tcp :{}: {}", port, core::ErrnoText(code))};
}

Admission::Admission(std::shared_ptr<ListenerState> state, tcp::endpoint client, bool slot)
    : state_(std::move(state)), client_(client), host_(HostText(client.address())), slot_(slot) {
    if (slot_ && state_->protocol) core::ServerMetrics::Process().ConnectionOpened(*state_->protocol);
}

Admission::Admission(Admission&& other) noexcept
    : state_(std::move(other.state_)),
      client_(other.client_),
      host_(std::move(other.host_)),
      counted_(other.counted_),
      slot_(other.slot_) {
    other.counted_ = false;
    other.slot_ = false;
}

Admission& Admission::operator=(Admission&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        client_ = other.client_;
        host_ = std::move(other.host_);
        counted_ = std::exchange(other.counted_, false);
        slot_ = std::exchange(other.slot_, false);
    }
    return *this;
}

Admission::~Admission() { release(); }

void Admission::StopCounting() {
    if (!counted_ || !state_) return;
    counted_ = false;
    state_->uncount(host_);
}

void Admission::release() {
    StopCounting();
    if (slot_ && state_) DescriptorBudget::Process().Give(state_->budgetIndex);
    if (slot_ && state_ && state_->protocol) core::ServerMetrics::Process().ConnectionClosed(*state_->protocol);
    slot_ = false;
}

core::Result<std::shared_ptr<Listener>> Listener::Open(const asio::any_io_executor& executor, int64_t port, Options options,
                                                      core::Logger& log) {
    auto checked = CheckPort(port);
    if (!checked) return core::Fail(checked.error());
    auto acceptor = ListenAll(executor, *checked);
    if (!acceptor) return core::Fail(ListenError(*checked, acceptor.error()));
    return std::shared_ptr<Listener>(new Listener(std::move(*acceptor), std::move(options), log));
}

// Refusals are logged at most once per period, with the number of those left unlogged. Used
// from the accept loop and from header reads on other loops.
struct Listener::RefusalLog {
    core::Logger& log;
    const std::string& name;
    std::mutex mu;
    std::chrono::steady_clock::time_point last{};
    int64_t unlogged = 0;

    void note(std::string_view why, const std::string& host) {
        std::lock_guard lock(mu);
        auto now = std::chrono::steady_clock::now();
        if (now - last < kRefusalLogPeriod) {
            ++unlogged;
            return;
        }
        log.Warn("{} connection from {} refused: {} ({} more refused since the last notice)", name, host, why, unlogged);
        last = now;
        unlogged = 0;
    }
};

Listener::Listener(tcp::acceptor acceptor, Options options, core::Logger& log)
    : acceptor_(std::move(acceptor)),
      options_(std::move(options)),
      log_(log),
      state_(std::make_shared<ListenerState>()),
      refusals_(std::make_unique<RefusalLog>(log_, options_.name)) {
    boost::system::error_code ec;
    port_ = acceptor_.local_endpoint(ec).port();
    state_->limits = options_.limits;
    state_->protocol = options_.protocol;
    state_->budgetIndex = DescriptorBudget::Process().Register();
}

Listener::~Listener() = default;

void Listener::Run(std::stop_token stop, Handler handler) {
    std::weak_ptr<Listener> weak = shared_from_this();
    onStop_.emplace(std::move(stop), std::function<void()>([weak] {
                        if (auto self = weak.lock()) self->Close();
                    }));
    auto self = shared_from_this();
    Spawn(acceptor_.get_executor(),
          [](std::shared_ptr<Listener> self, std::shared_ptr<const Handler> handler) -> asio::awaitable<void> {
              co_await self->acceptLoop(std::move(handler));
          }(self, std::make_shared<const Handler>(std::move(handler))),
          log_, options_.name + " accept loop");
}

void Listener::Close(std::function<void()> then) {
    asio::post(acceptor_.get_executor(), [self = shared_from_this(), then = std::move(then)] {
        boost::system::error_code ignored;
        self->acceptor_.close(ignored);
        if (then) then();
    });
}

void Listener::refuse(tcp::socket& socket, const std::string& text) {
    boost::system::error_code ignored;
    if (!text.empty()) {
        // One attempt, no waiting: the text is small and the client's receive buffer empty.
        socket.non_blocking(true, ignored);
        socket.write_some(asio::buffer(text), ignored);
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    socket.close(ignored);
}

asio::awaitable<void> Listener::acceptLoop(std::shared_ptr<const Handler> handler) {
    asio::steady_timer pause(acceptor_.get_executor());
    auto retryPause = std::chrono::milliseconds(kFirstRetryPause);
    for (;;) {
        auto socket = co_await acceptNext(pause, retryPause);
        if (!socket) co_return;
        boost::system::error_code peerError;
        auto peer = socket->remote_endpoint(peerError);
        if (peerError) continue;  // the client has already gone; the socket closes here
        auto admission = takeDescriptor(*socket, peer);
        if (!admission) continue;
        // SECURITY: only a trusted balancer may name the client; anyone else is the client.
        if (core::AnyContains(options_.proxies, peer.address())) {
            auto executor = socket->get_executor();
            // The read runs on the connection's own loop, and holds the listener while it runs.
            Spawn(executor,
                  [](std::shared_ptr<Listener> self, tcp::socket socket, Admission admission,
                     std::shared_ptr<const Handler> handler) -> asio::awaitable<void> {
                      co_await self->acceptProxied(std::move(socket), std::move(admission), std::move(handler));
                  }(shared_from_this(), std::move(*socket), std::move(*admission), handler),
                  log_, options_.name + " PROXY header");
            continue;
        }
        if (!count(*socket, *admission)) continue;
        (*handler)(std::move(*socket), std::move(*admission));
    }
}

asio::awaitable<void> Listener::acceptProxied(tcp::socket socket, Admission admission,
                                              std::shared_ptr<const Handler> handler) {
    auto client = co_await ReadProxyHeader(socket);
    if (!client) {
        log_.Warn("{} connection from proxy {} closed: {}", options_.name, admission.Host(), client.error());
        refuse(socket, {});
        co_return;
    }
    if (!client->has_value()) {
        log_.Debug("{} connection from proxy {} names no client: served as the proxy's own", options_.name, admission.Host());
    } else {
        log_.Info("{} connection from {} through proxy {}", options_.name, HostText((*client)->address()), admission.Host());
        admission.client_ = **client;
        admission.host_ = HostText(admission.client_.address());
    }
    if (!count(socket, admission)) co_return;
    (*handler)(std::move(socket), std::move(admission));
}

asio::awaitable<std::optional<tcp::socket>> Listener::acceptNext(asio::steady_timer& pause,
                                                                 std::chrono::milliseconds& retryPause) {
    for (;;) {
        if (!acceptor_.is_open()) co_return std::nullopt;
        auto executor = options_.connectionExecutor ? options_.connectionExecutor() : acceptor_.get_executor();
        auto [ec, accepted] = co_await acceptor_.async_accept(executor, asio::as_tuple(asio::use_awaitable));
        if (!ec) {
            retryPause = kFirstRetryPause;
            co_return tcp::socket(std::move(accepted));  // bound to the executor chosen above
        }
        if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return std::nullopt;
        log_.Error("Failed to accept connection: {}", ec.message());
        // Out of descriptors or memory: retrying at once would only spin and flood the log;
        // the client stays in the kernel's queue until there is room.
        if (outOfResources(ec)) {
            pause.expires_after(retryPause);
            co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            retryPause = std::min<std::chrono::milliseconds>(retryPause * 2, kLongestRetryPause);
        }
    }
}

std::optional<Admission> Listener::takeDescriptor(tcp::socket& socket, const tcp::endpoint& peer) {
    // SECURITY: the descriptor budget keeps a reserve and every other listener's floor
    // out of reach of this port's clients.
    if (!DescriptorBudget::Process().TryTake(state_->budgetIndex, socket.native_handle())) {
        refusals_->note("open descriptors near the limit", HostText(peer.address()));
        core::ServerMetrics::Process().LimitRefusal(core::RefusedBy::descriptors);
        refuse(socket, {});
        return std::nullopt;
    }
    return Admission(state_, peer, true);
}

bool Listener::count(tcp::socket& socket, Admission& admission) {
    const std::string& host = admission.Host();
    // A full server says so and closes, rather than leaving the client unanswered.
    if (options_.full) {
        if (auto why = options_.full()) {
            refusals_->note(*why, host);
            core::ServerMetrics::Process().LimitRefusal(core::RefusedBy::total);
            refuse(socket, options_.fullText);
            return false;
        }
    }
    const auto& limits = state_->limits;
    std::unique_lock lock(state_->mu);
    int64_t& fromHost = state_->perAddress[host];
    // SECURITY: one address cannot hold more than its share of connections, nor can all
    // clients together hold more than the listener's total.
    bool addressFull = limits.perAddress > 0 && fromHost >= limits.perAddress;
    bool totalFull = limits.total > 0 && state_->counted >= limits.total;
    bool unlucky = false;
    if (!addressFull && !totalFull && limits.randomFrom > 0 && state_->counted >= limits.randomFrom) {
        int percent = 100;
        if (limits.total > limits.randomFrom) {
            percent = kFirstRefusalPercent + static_cast<int>((100 - kFirstRefusalPercent) *
                                                              (state_->counted - limits.randomFrom) /
                                                              (limits.total - limits.randomFrom));
        }
        unlucky = static_cast<int>(state_->random() % 100) < percent;
    }
    if (addressFull || totalFull || unlucky) {
        if (fromHost == 0) state_->perAddress.erase(host);
        lock.unlock();
        refusals_->note(addressFull ? "too many connections from the address" : "too many connections", host);
        core::ServerMetrics::Process().LimitRefusal(addressFull ? core::RefusedBy::per_address
                                                    : totalFull ? core::RefusedBy::total
                                                                : core::RefusedBy::random_early);
        refuse(socket, addressFull ? options_.refusalText : std::string());
        return false;
    }
    ++fromHost;
    ++state_->counted;
    admission.counted_ = true;
    return true;
}

asio::awaitable<std::expected<std::optional<tcp::endpoint>, std::string>> ReadProxyHeader(tcp::socket& socket) {
    boost::system::error_code ec;
    Deadline deadline(socket, Deadline::Expiry::cancel);
    deadline.Within(kProxyHeaderTimeout);
    // The bytes taken off the socket so far: all of them part of the header.
    std::array<uint8_t, kProxyMaxHeaderBytes> header;
    size_t taken = 0;
    for (;;) {
        // What has arrived is looked at without taking it, since whatever follows the header
        // is the protocol's; the wait is for bytes beyond those taken.
        auto [waitError, seen] = co_await socket.async_receive(asio::buffer(header.data() + taken, header.size() - taken),
                                                               tcp::socket::message_peek, asio::as_tuple(asio::use_awaitable));
        if (deadline.Expired())
            co_return std::unexpected(fmt::format("no PROXY header within {} s", kProxyHeaderTimeout.count()));
        if (waitError == asio::error::eof || (!waitError && seen == 0))
            co_return std::unexpected(std::string("the connection ended inside the PROXY header"));
        if (waitError) co_return std::unexpected(fmt::format("read tcp: {}", waitError.message()));
        auto parsed = ParseProxyHeader(std::span<const uint8_t>(header.data(), taken + seen));
        if (auto* bad = std::get_if<ProxyMalformed>(&parsed))
            co_return std::unexpected(fmt::format("malformed PROXY header: {}", bad->reason));
        // Take the header's bytes (all that were seen, while the header goes on past them): they
        // are in the socket's buffer, so the read returns at once.
        auto* done = std::get_if<ProxyHeader>(&parsed);
        size_t take = done ? done->length - taken : seen;
        asio::read(socket, asio::buffer(header.data() + taken, take), ec);
        if (ec) co_return std::unexpected(fmt::format("read tcp: {}", ec.message()));
        taken += take;
        if (done) co_return done->addresses ? std::optional(done->addresses->source) : std::nullopt;
        // The parser refuses a header before it outgrows the buffer; this only guards the loop.
        if (taken == header.size()) co_return std::unexpected(std::string("malformed PROXY header: too long"));
    }
}

}  // namespace tolvane::net
