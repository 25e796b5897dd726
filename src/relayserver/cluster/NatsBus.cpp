/*
 * Wraps one libnats connection as a message bus plus a key-value bucket. A connection is built in
 * order by connect: options, connection, JetStream context, bucket; a failure at one of these
 * steps fills the error and returns null. Messages travel from the library through deliver to a
 * heap-allocated handler, which is freed when its subscription completes. Bucket operations go
 * through withBucket, which turns library statuses into a KeyOutcome and, after an unavailable
 * one, has the next caller reopen the bucket. The bucket handle is guarded by a shared mutex,
 * while the flag that asks for reopening is atomic.
 */
#include "relayserver/cluster/NatsBus.hpp"

#include <nats/nats.h>

namespace velmora {
namespace {

std::string lastError(natsStatus status) {
    // The library writes a status through this pointer, so it gets a copy and the caller's status
    // stays intact for the fallback below.
    natsStatus detailed = status;
    const char* text = nats_GetLastError(&detailed);
    return text && *text ? text : natsStatus_GetText(status);
}

// Only the default case makes withBucket reopen the bucket. The other three are answers from a
// working bucket, so they leave the handle alone.
KeyOutcome outcomeOf(natsStatus status) {
    switch (status) {
        case NATS_OK: return KeyOutcome::done;
        case NATS_NOT_FOUND: return KeyOutcome::missing;
        // The server answered and refused: a create over a live key, or an update from a
        // revision that is no longer the latest.
        case NATS_ERR: return KeyOutcome::conflict;
        default: return KeyOutcome::unavailable;
    }
}

/// The URL without the user and password it may carry, for messages people read.
std::string withoutCredentials(const std::string& url) {
    const auto scheme = url.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto at = url.find('@', start);
    const auto slash = url.find('/', start);
    if (at == std::string::npos || (slash != std::string::npos && slash < at)) return url;
    return url.substr(0, start) + "…@" + url.substr(at + 1);
}

void deliver(natsConnection*, natsSubscription*, natsMsg* message, void* closure) {
    const auto& handler = *static_cast<NatsBus::Handler*>(closure);
    const char* reply = natsMsg_GetReply(message);
    // The subject, data and reply views point into the message. They end with natsMsg_Destroy
    // below, so a handler that needs them later must copy them.
    handler(natsMsg_GetSubject(message),
            std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(natsMsg_GetData(message)),
                static_cast<std::size_t>(natsMsg_GetDataLength(message))),
            reply ? std::string_view(reply) : std::string_view());
    natsMsg_Destroy(message);
}

/// Called once the subscription is closed and its handler has returned for the last time.
void releaseHandler(void* closure) { delete static_cast<NatsBus::Handler*>(closure); }

}  // namespace

NatsBus::Subscription::~Subscription() {
    // The pointer is still null when subscribe failed, and then there is nothing to undo. The
    // handler is not freed here: releaseHandler does that once the library is done with it.
    if (!subscription_) return;
    natsSubscription_Unsubscribe(subscription_);
    natsSubscription_Destroy(subscription_);
}

std::unique_ptr<NatsBus> NatsBus::connect(const BusSettings& settings, BusError& error) {
    std::unique_ptr<NatsBus> bus(new NatsBus(settings));
    natsOptions* options = nullptr;
    natsStatus status = natsOptions_Create(&options);
    const auto timeoutMs = static_cast<std::int64_t>(settings.operationTimeout.count());
    // Each step runs only while the status is still NATS_OK, so the first failure skips the rest
    // and is the one reported after the options are destroyed.
    if (status == NATS_OK) status = natsOptions_SetURL(options, settings.url.c_str());
    if (status == NATS_OK) status = natsOptions_SetName(options, settings.connectionName.c_str());
    if (status == NATS_OK) status = natsOptions_SetTimeout(options, timeoutMs);
    if (status == NATS_OK) status = natsOptions_SetAllowReconnect(options, true);
    // A negative limit means the library never gives up reconnecting; it waits 250 ms between
    // attempts.
    if (status == NATS_OK) status = natsOptions_SetMaxReconnect(options, -1);
    if (status == NATS_OK) status = natsOptions_SetReconnectWait(options, 250);
    // Audio held back during an outage would arrive too late to be heard: keep little.
    if (status == NATS_OK) status = natsOptions_SetReconnectBufSize(options, 256 * 1024);
    // One shared pool of delivery threads rather than a thread per subscription: a relay
    // holds three subscriptions per room it owns or follows.
    if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(options, true);
    if (status == NATS_OK) {
        status = natsOptions_SetReconnectedCB(
            options,
            [](natsConnection*, void* closure) {
                // The closure is the heap object's address, which stays valid when the unique_ptr
                // is moved to the caller.
                auto* bus = static_cast<NatsBus*>(closure);
                // The time is stored before the count goes up, so a thread that sees the new count
                // reads a time at least as recent.
                bus->reconnectedAt_ = std::chrono::steady_clock::now().time_since_epoch().count();
                bus->reconnections_.fetch_add(1);
            },
            bus.get());
    }
    if (status == NATS_OK) status = natsConnection_Connect(&bus->connection_, options);
    // The connection keeps its own copy of the options, so they are released on success and
    // failure alike.
    natsOptions_Destroy(options);
    if (status != NATS_OK) {
        error.message = "cannot reach the cluster at " + withoutCredentials(settings.url) + ": " +
                        lastError(status);
        return nullptr;
    }
    jsOptions jetStreamOptions;
    jsOptions_Init(&jetStreamOptions);
    // This bounds the wait of JetStream requests, bucket operations included, by the same
    // operation timeout in milliseconds.
    jetStreamOptions.Wait = timeoutMs;
    status = natsConnection_JetStream(&bus->jetStream_, bus->connection_, &jetStreamOptions);
    if (status != NATS_OK) {
        error.message = "the cluster's server has no JetStream: " + lastError(status);
        return nullptr;
    }
    // Declared after `bus`, so on a failed return it unlocks before the bus and its mutex are
    // destroyed.
    std::unique_lock lock(bus->kvMutex_);
    if (!bus->openBucketLocked()) {
        error.message = "cannot open the cluster's room bucket \"" + settings.bucket +
                        "\" (is JetStream enabled on the server?)";
        return nullptr;
    }
    return bus;
}

NatsBus::~NatsBus() {
    // The bucket and the JetStream context are built on the connection, so they go first. The null
    // checks matter because connect also destroys a bus that is only partly built.
    if (kv_) kvStore_Destroy(kv_);
    if (jetStream_) jsCtx_Destroy(jetStream_);
    if (connection_) {
        natsConnection_Close(connection_);
        natsConnection_Destroy(connection_);
    }
}

bool NatsBus::openBucketLocked() {
    // The old handle is dropped first. If all attempts below fail, kv_ stays null and withBucket
    // answers unavailable.
    if (kv_) {
        kvStore_Destroy(kv_);
        kv_ = nullptr;
    }
    // An existing bucket is used as it stands: the history, time to live and storage below apply
    // only when this relay creates it. The default 60000 ms become 60,000,000,000 ns.
    if (js_KeyValue(&kv_, jetStream_, settings_.bucket.c_str()) == NATS_OK) return true;
    kvConfig config;
    kvConfig_Init(&config);
    config.Bucket = settings_.bucket.c_str();
    config.History = 1;
    // libnats takes the time to live in nanoseconds.
    config.TTL =
        std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.keyTimeToLive).count();
    config.StorageType = js_MemoryStorage;
    // Two relays may create it at once; the loser opens the winner's.
    if (js_CreateKeyValue(&kv_, jetStream_, &config) == NATS_OK) return true;
    return js_KeyValue(&kv_, jetStream_, settings_.bucket.c_str()) == NATS_OK;
}

template <typename Operation>
KeyOutcome NatsBus::withBucket(Operation&& operation) {
    // A request to a server known to be away would only wait out its timeout.
    if (!connected()) return KeyOutcome::unavailable;
    if (reopenBucket_.load()) {
        std::unique_lock lock(kvMutex_);
        // Checked again under the exclusive lock, because several threads may have seen the flag
        // and the first one has already reopened the bucket.
        if (reopenBucket_.load()) {
            if (!openBucketLocked()) return KeyOutcome::unavailable;
            reopenBucket_ = false;
        }
    }
    std::shared_lock lock(kvMutex_);
    // Between releasing the exclusive lock and taking the shared one, another thread may have
    // tried to reopen and failed, leaving no handle.
    if (!kv_) return KeyOutcome::unavailable;
    const KeyOutcome outcome = outcomeOf(operation(kv_));
    // The failed operation is not repeated; its caller gets unavailable and the next bucket call
    // reopens first.
    if (outcome == KeyOutcome::unavailable) reopenBucket_ = true;
    return outcome;
}

bool NatsBus::connected() const {
    return natsConnection_Status(connection_) == NATS_CONN_STATUS_CONNECTED;
}

bool NatsBus::publish(const std::string& subject, std::span<const std::uint8_t> data) {
    // There is no check of connected() here: during an outage messages go to the reconnect buffer
    // of 262144 bytes, and publishing fails once it is full. True therefore means accepted by the
    // library, not delivered.
    return natsConnection_Publish(connection_, subject.c_str(), data.data(),
                                  static_cast<int>(data.size())) == NATS_OK;
}

bool NatsBus::publish(const std::string& subject, std::string_view text) {
    return natsConnection_Publish(connection_, subject.c_str(), text.data(),
                                  static_cast<int>(text.size())) == NATS_OK;
}

std::optional<std::string> NatsBus::request(const std::string& subject, std::string_view text,
                                            std::chrono::milliseconds timeout) {
    natsMsg* reply = nullptr;
    if (!connected()) return std::nullopt;
    if (natsConnection_Request(&reply, connection_, subject.c_str(), text.data(),
                               static_cast<int>(text.size()),
                               static_cast<std::int64_t>(timeout.count())) != NATS_OK) {
        return std::nullopt;
    }
    // The bytes belong to the reply message, so they are copied before it is destroyed. An empty
    // reply gives an empty string, distinct from the nullopt of a failure.
    std::string data(natsMsg_GetData(reply),
                     static_cast<std::size_t>(natsMsg_GetDataLength(reply)));
    natsMsg_Destroy(reply);
    return data;
}

std::unique_ptr<NatsBus::Subscription> NatsBus::subscribe(const std::string& subject,
                                                          Handler handler) {
    auto owned = std::make_unique<Handler>(std::move(handler));
    std::unique_ptr<Subscription> subscription(new Subscription);
    // On failure `owned` still holds the handler and frees it on return. Only after success does
    // release() below hand it to the library.
    if (natsConnection_Subscribe(&subscription->subscription_, connection_, subject.c_str(),
                                 deliver, owned.get()) != NATS_OK) {
        return nullptr;
    }
    // Audio for a slow consumer is better dropped here than heard late.
    natsSubscription_SetPendingLimits(subscription->subscription_, 4096, 64 * 1024 * 1024);
    natsSubscription_SetOnCompleteCB(subscription->subscription_, releaseHandler, owned.release());
    return subscription;
}

bool NatsBus::flush() { return flush(settings_.operationTimeout); }

bool NatsBus::flush(std::chrono::milliseconds timeout) {
    if (!connected()) return false;
    return natsConnection_FlushTimeout(connection_, static_cast<std::int64_t>(timeout.count())) ==
           NATS_OK;
}

KeyOutcome NatsBus::createKey(const std::string& key, std::string_view value,
                              std::uint64_t& revision) {
    return withBucket([&](kvStore* kv) {
        return kvStore_Create(&revision, kv, key.c_str(), value.data(),
                              static_cast<int>(value.size()));
    });
}

KeyOutcome NatsBus::updateKey(const std::string& key, std::string_view value,
                              std::uint64_t lastRevision, std::uint64_t& revision) {
    // The write succeeds only if lastRevision is still the key's latest. When two relays both read
    // revision 7, the first update wins and the second, still passing 7, gets conflict and must
    // read again.
    return withBucket([&](kvStore* kv) {
        return kvStore_Update(&revision, kv, key.c_str(), value.data(),
                              static_cast<int>(value.size()), lastRevision);
    });
}

KeyOutcome NatsBus::getKey(const std::string& key, KeyEntry& entry) {
    return withBucket([&](kvStore* kv) {
        kvEntry* found = nullptr;
        const natsStatus status = kvStore_Get(&found, kv, key.c_str());
        if (status == NATS_OK) {
            // The value belongs to the found entry and must be copied before kvEntry_Destroy.
            // `entry` is touched only on success, so other outcomes leave the caller's old
            // contents in it.
            entry.value.assign(static_cast<const char*>(kvEntry_Value(found)),
                               static_cast<std::size_t>(kvEntry_ValueLen(found)));
            entry.revision = kvEntry_Revision(found);
            kvEntry_Destroy(found);
        }
        return status;
    });
}

KeyOutcome NatsBus::deleteKey(const std::string& key) {
    // No revision is passed, so the key goes whichever relay wrote it last.
    return withBucket([&](kvStore* kv) { return kvStore_Purge(kv, key.c_str(), nullptr); });
}

}  // namespace velmora
