#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

/// The message bus relays meet on: NATS core subjects for audio and events, request/reply for
/// clock pings, and one JetStream key-value bucket for what must survive any one relay (room
/// codes, owners, resume-token digests). A thin owner of the libnats connection; every call
/// may come from any thread. Handlers run on the library's shared delivery threads, so they
/// must never wait on the bus themselves. Calls that wait for the server (requests, the bucket,
/// flush) answer at once while the connection is down: callers never wait out a timeout on a
/// bus that is known to be away.
struct __natsConnection;
struct __natsSubscription;
struct __kvStore;
struct __jsCtx;

namespace velmora {

/// The bus could not be used (not connected, timed out, refused); the message says why.
struct BusError {
    std::string message;
};

/// What a key-value write or read came to.
enum class KeyOutcome {
    done,
    /// Create: the key exists. Update: the revision is no longer the latest.
    conflict,
    /// Get or Update: no such key (never written, deleted, or expired).
    missing,
    /// The bus is unreachable or timed out: nothing is known.
    unavailable,
};

struct KeyEntry {
    std::string value;
    std::uint64_t revision = 0;
};

struct BusSettings {
    std::string url;
    /// The relay's name, shown by the server's monitoring.
    std::string connectionName;
    std::string bucket = "velmora-rooms";
    /// How long a key lives without a write.
    std::chrono::milliseconds keyTimeToLive{60000};
    std::chrono::milliseconds operationTimeout{2000};
};

class NatsBus {
public:
    using Handler = std::function<void(std::string_view subject, std::span<const std::uint8_t> data,
                                       std::string_view replyTo)>;

    /// One subscription; unsubscribes when destroyed. Its handler is not called after that.
    class Subscription {
    public:
        ~Subscription();
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;

    private:
        friend class NatsBus;
        Subscription() = default;
        __natsSubscription* subscription_ = nullptr;
    };

    /// Connects (waiting at most the operation timeout) and opens or creates the bucket. The
    /// connection reconnects by itself for ever after a loss.
    static std::unique_ptr<NatsBus> connect(const BusSettings& settings, BusError& error);
    ~NatsBus();
    NatsBus(const NatsBus&) = delete;
    NatsBus& operator=(const NatsBus&) = delete;

    bool connected() const;
    /// How often the connection was lost and made again; any thread.
    std::uint64_t reconnections() const { return reconnections_.load(); }
    /// When the connection was last made again after a loss; none before the first loss.
    /// Any thread.
    std::optional<std::chrono::steady_clock::time_point> reconnectedAt() const {
        const auto ticks = reconnectedAt_.load();
        if (ticks == 0) return std::nullopt;
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
    }

    /// Fire and forget; false when the message could not even be buffered.
    bool publish(const std::string& subject, std::span<const std::uint8_t> data);
    bool publish(const std::string& subject, std::string_view text);
    /// The reply's bytes; none on timeout or without a connection.
    std::optional<std::string> request(const std::string& subject, std::string_view text,
                                       std::chrono::milliseconds timeout);
    std::unique_ptr<Subscription> subscribe(const std::string& subject, Handler handler);
    /// Waits until the server has read everything sent so far (a subscription counts from
    /// then on); false on timeout or without a connection.
    bool flush();
    bool flush(std::chrono::milliseconds timeout);

    KeyOutcome createKey(const std::string& key, std::string_view value, std::uint64_t& revision);
    KeyOutcome updateKey(const std::string& key, std::string_view value, std::uint64_t lastRevision,
                         std::uint64_t& revision);
    KeyOutcome getKey(const std::string& key, KeyEntry& entry);
    KeyOutcome deleteKey(const std::string& key);

private:
    explicit NatsBus(BusSettings settings) : settings_(std::move(settings)) {}
    /// Opens the bucket, creating it when the server has none (a fresh server, or one that
    /// restarted with memory storage). Called with `kvMutex_` held exclusively.
    bool openBucketLocked();
    /// Runs `operation` on the bucket, reopening it first when the last one failed.
    template <typename Operation>
    KeyOutcome withBucket(Operation&& operation);

    const BusSettings settings_;
    __natsConnection* connection_ = nullptr;
    __jsCtx* jetStream_ = nullptr;

    std::atomic<std::uint64_t> reconnections_{0};
    std::atomic<std::chrono::steady_clock::rep> reconnectedAt_{0};

    /// Shared by operations on the bucket (libnats's store is thread-safe); exclusive only while
    /// the bucket is reopened.
    std::shared_mutex kvMutex_;
    __kvStore* kv_ = nullptr;
    /// The last operation failed in a way that may mean the bucket is gone.
    std::atomic<bool> reopenBucket_{false};
};

}  // namespace velmora
