#include "relayserver/cluster/ClusterRoomDirectory.hpp"

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "relay/AudioFrame.hpp"
#include "relayserver/RelaySecrets.hpp"

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

/// How often mirrors tell owners who listens, and owners check mirrored rooms still exist.
constexpr auto reportPeriod = 2s;
/// How often a mirror's clock offset to its owner is measured again.
constexpr auto clockPeriod = 5s;
/// Pings per measurement; the quickest round trip gives the offset.
constexpr int pingsPerMeasurement = 8;
constexpr auto pingTimeout = 500ms;
/// How long a mirrored room's key may be missing before the room counts as gone.
constexpr auto missingKeyGrace = 6s;
/// How long a job may wait for the bus worker before it is answered "unavailable": a client
/// waits no longer than this for a lookup, however many came before it.
constexpr auto busTaskDeadline = 3s;
/// Jobs the bus worker may have waiting; past it new ones are refused at once.
constexpr std::size_t maxBusTasks = 1024;
/// What a relay that stops may spend telling the cluster its hosts are away.
constexpr auto leaveBudget = 1500ms;
/// A forwarded frame whose play-at has passed by more than this is dropped: no listener
/// could play it, and a burst of them (audio held back while the bus was away) only
/// unsettles listeners' players.
constexpr double staleFrameToleranceMs = 100.0;

std::int64_t unixNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string_view asText(std::span<const std::uint8_t> data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

}  // namespace

std::unique_ptr<ClusterRoomDirectory> ClusterRoomDirectory::connect(
    boost::asio::any_io_executor executor, RoomSettings settings, RelayCounters& counters,
    std::size_t maxRooms, RelayClock clock, const ClusterSettings& cluster, std::string& error) {
    if (!isNodeName(cluster.nodeName)) {
        error = "the node name \"" + cluster.nodeName +
                "\" must be 1 to 64 letters, digits, '-' or '_'";
        return nullptr;
    }
    BusError busError;
    auto bus = NatsBus::connect({.url = cluster.url,
                                 .connectionName = "velmora-relay " + cluster.nodeName,
                                 .keyTimeToLive = cluster.keyTimeToLive},
                                busError);
    if (!bus) {
        error = busError.message;
        return nullptr;
    }
    std::unique_ptr<ClusterRoomDirectory> directory(new ClusterRoomDirectory(
        std::move(executor), settings, counters, maxRooms, clock, cluster, std::move(bus)));
    return directory;
}

ClusterRoomDirectory::ClusterRoomDirectory(boost::asio::any_io_executor executor,
                                           RoomSettings settings, RelayCounters& counters,
                                           std::size_t maxRooms, RelayClock clock,
                                           ClusterSettings cluster, std::unique_ptr<NatsBus> bus)
    : executor_(std::move(executor)),
      settings_(settings),
      counters_(counters),
      maxRooms_(maxRooms),
      clock_(clock),
      cluster_(std::move(cluster)),
      startId_(makeRandomID("run-")),
      bus_(std::move(bus)) {
    // Other relays measure their offset to this one's clock with these.
    clockResponder_ = bus_->subscribe(
        nodeClockSubject(cluster_.nodeName),
        [this](std::string_view, std::span<const std::uint8_t>, std::string_view replyTo) {
            if (replyTo.empty()) return;
            char text[64];
            const int length = std::snprintf(text, sizeof text, "%.4f", clock_.nowMs());
            bus_->publish(std::string(replyTo),
                          std::string_view(text, static_cast<std::size_t>(length)));
        });
    busWorker_ = std::thread([this] { busLoop(); });
    maintenance_ = std::thread([this] { maintain(); });
}

ClusterRoomDirectory::~ClusterRoomDirectory() {
    {
        std::lock_guard lock(maintenanceMutex_);
        stopping_ = true;
    }
    maintenanceWake_.notify_all();
    if (maintenance_.joinable()) maintenance_.join();
    // What is queued (the last record writes of a relay that stops) gets a short while.
    {
        std::lock_guard lock(busMutex_);
        busStopping_ = true;
        busStopDeadline_ = Clock::now() + leaveBudget;
    }
    busWake_.notify_all();
    if (busWorker_.joinable()) busWorker_.join();
    bus_->flush(500ms);
    clockResponder_.reset();
    std::map<std::string, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(byCode_);
    }
    entries.clear();
}

std::shared_ptr<Room> ClusterRoomDirectory::makeRoom(const std::string& roomId,
                                                     const std::string& code,
                                                     boost::asio::any_io_executor loop) {
    return std::make_shared<Room>(boost::asio::make_strand(loop ? loop : executor_), settings_,
                                  roomId, code, *this, counters_, clock_,
                                  static_cast<RoomCluster*>(this), fanOutLoopsBeside(loop));
}

void ClusterRoomDirectory::subscribeAsOwnerLocked(const std::string& code, Entry& entry) {
    entry.audioSubscription.reset();
    // An owner hears of another relay taking its room over on the events subject.
    if (!entry.eventsSubscription) subscribeToEventsLocked(code, entry);
    entry.listenersSubscription =
        bus_->subscribe(roomListenersSubject(entry.roomId),
                        [this, code](std::string_view, std::span<const std::uint8_t> data,
                                     std::string_view) { onListenerReport(code, data); });
}

void ClusterRoomDirectory::subscribeAsMirrorLocked(const std::string& code, Entry& entry) {
    entry.listenersSubscription.reset();
    entry.audioSubscription =
        bus_->subscribe(roomAudioSubject(entry.roomId),
                        [this, code](std::string_view, std::span<const std::uint8_t> data,
                                     std::string_view) { onAudio(code, data); });
    if (!entry.eventsSubscription) subscribeToEventsLocked(code, entry);
}

void ClusterRoomDirectory::subscribeToEventsLocked(const std::string& code, Entry& entry) {
    entry.eventsSubscription =
        bus_->subscribe(roomEventsSubject(entry.roomId),
                        [this, code](std::string_view, std::span<const std::uint8_t> data,
                                     std::string_view) { onEvent(code, data); });
}

// --- The bus worker ---------------------------------------------------------------------------

void ClusterRoomDirectory::runOnBus(std::function<void()> run, std::function<void()> giveUp) {
    {
        std::lock_guard lock(busMutex_);
        if (!busStopping_ && busTasks_.size() < maxBusTasks) {
            busTasks_.push_back(
                {std::move(run), std::move(giveUp), Clock::now() + busTaskDeadline});
            busWake_.notify_one();
            return;
        }
    }
    if (giveUp) giveUp();
}

void ClusterRoomDirectory::busLoop() {
    std::unique_lock lock(busMutex_);
    for (;;) {
        busWake_.wait(lock, [this] { return busStopping_ || !busTasks_.empty(); });
        if (busTasks_.empty()) return;
        BusTask task = std::move(busTasks_.front());
        busTasks_.pop_front();
        const auto now = Clock::now();
        const bool late = now > task.deadline || (busStopDeadline_ && now > *busStopDeadline_);
        lock.unlock();
        // A job that waited past its deadline has a caller that must hear something now; and
        // a bus known to be away would only make each job wait out its timeout in turn.
        if (late || !bus_->connected()) {
            if (task.giveUp) task.giveUp();
        } else {
            task.run();
        }
        lock.lock();
    }
}

// --- Rooms asked for by hosts and listeners --------------------------------------------------

void ClusterRoomDirectory::openRoom(boost::asio::any_io_executor loop, DirectoryCallback done) {
    {
        std::lock_guard lock(mutex_);
        std::size_t owned = 0;
        for (const auto& [code, entry] : byCode_) owned += entry.owned ? 1 : 0;
        if (owned >= maxRooms_) {
            done({nullptr, DirectoryAnswer::Refusal::limit});
            return;
        }
    }
    if (!bus_->connected()) {
        done({nullptr, DirectoryAnswer::Refusal::unavailable});
        return;
    }
    auto shared = std::make_shared<DirectoryCallback>(std::move(done));
    runOnBus([this, shared, loop = std::move(loop)] { (*shared)(createRoomNow(loop)); },
             [shared] {
                 (*shared)({nullptr, DirectoryAnswer::Refusal::unavailable});
             });
}

void ClusterRoomDirectory::lookUpRoom(std::string code, DirectoryCallback done) {
    // Codes from clients become keys: only the shape of a code may reach the bucket.
    if (!isRoomCode(code)) {
        done({nullptr, DirectoryAnswer::Refusal::notFound});
        return;
    }
    // A room this relay holds is found without the bus, whatever the bus is doing.
    if (auto room = localRoomForListener(code)) {
        done({std::move(room), DirectoryAnswer::Refusal::none});
        return;
    }
    if (!bus_->connected()) {
        done({nullptr, DirectoryAnswer::Refusal::unavailable});
        return;
    }
    auto shared = std::make_shared<DirectoryCallback>(std::move(done));
    runOnBus([this, shared, code] { (*shared)(findRoomNow(code)); },
             [shared] {
                 (*shared)({nullptr, DirectoryAnswer::Refusal::unavailable});
             });
}

void ClusterRoomDirectory::lookUpRoomForHost(std::string code, std::string resumeToken,
                                             DirectoryCallback done) {
    if (!isRoomCode(code)) {
        done({nullptr, DirectoryAnswer::Refusal::notFound});
        return;
    }
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it != byCode_.end() && it->second.owned) {
            done({it->second.room, DirectoryAnswer::Refusal::none});
            return;
        }
    }
    if (!bus_->connected()) {
        done({nullptr, DirectoryAnswer::Refusal::unavailable});
        return;
    }
    auto shared = std::make_shared<DirectoryCallback>(std::move(done));
    runOnBus(
        [this, shared, code, resumeToken] { (*shared)(findRoomForHostNow(code, resumeToken)); },
        [shared] {
            (*shared)({nullptr, DirectoryAnswer::Refusal::unavailable});
        });
}

std::shared_ptr<Room> ClusterRoomDirectory::createRoom() { return createRoomNow().room; }

std::shared_ptr<Room> ClusterRoomDirectory::findRoom(std::string_view code) {
    if (!isRoomCode(code)) return nullptr;
    return findRoomNow(std::string(code)).room;
}

std::shared_ptr<Room> ClusterRoomDirectory::findRoomForHost(std::string_view code,
                                                            std::string_view resumeToken) {
    if (!isRoomCode(code)) return nullptr;
    return findRoomForHostNow(std::string(code), std::string(resumeToken)).room;
}

DirectoryAnswer::Refusal ClusterRoomDirectory::missingKeyRefusal() const {
    // Just after the bus came back its keys may be gone (a server that restarted keeps none)
    // until their owners write them again: for that while a missing key proves nothing.
    const auto reconnected = bus_->reconnectedAt();
    return reconnected && Clock::now() - *reconnected < missingKeyGrace
               ? DirectoryAnswer::Refusal::unavailable
               : DirectoryAnswer::Refusal::notFound;
}

bool ClusterRoomDirectory::isMine(const RoomRecord& record) const {
    return record.ownerNode == cluster_.nodeName && record.ownerStart == startId_;
}

DirectoryAnswer ClusterRoomDirectory::createRoomNow(boost::asio::any_io_executor loop) {
    using Refusal = DirectoryAnswer::Refusal;
    {
        // Counted again here: requests that queued together must not pass the limit together.
        std::lock_guard lock(mutex_);
        std::size_t owned = 0;
        for (const auto& [code, entry] : byCode_) owned += entry.owned ? 1 : 0;
        if (owned >= maxRooms_) return {nullptr, Refusal::limit};
    }
    RoomRecord record{
        makeRandomID("room-"), cluster_.nodeName, "", "", unixNowMs(), true, startId_};
    const std::string value = encodeRoomRecord(record);
    std::string code;
    std::uint64_t revision = 0;
    // A code is ours once the bucket took it: codes are unique across every relay.
    for (int attempt = 0;; ++attempt) {
        if (attempt == 16) return {nullptr, Refusal::unavailable};
        code = cluster_.roomCodes ? cluster_.roomCodes() : makeRoomCode();
        const auto outcome = bus_->createKey(code, value, revision);
        if (outcome == KeyOutcome::done) break;
        if (outcome != KeyOutcome::conflict) return {nullptr, Refusal::unavailable};
    }
    auto room = makeRoom(record.roomId, code, std::move(loop));
    {
        std::lock_guard lock(recordMutex_);
        ownedRecords_[code] = OwnedRecord{record, revision, Clock::now(), false, false};
    }
    {
        std::lock_guard lock(mutex_);
        Entry& entry = byCode_[code];
        entry.room = room;
        entry.roomId = record.roomId;
        entry.owned = true;
        entry.ownerNode = cluster_.nodeName;
        subscribeAsOwnerLocked(code, entry);
    }
    room->start();
    return {room, Refusal::none};
}

std::shared_ptr<Room> ClusterRoomDirectory::localRoomForListener(const std::string& code) {
    std::lock_guard lock(mutex_);
    const auto it = byCode_.find(code);
    if (it == byCode_.end()) return nullptr;
    ++it->second.listenersOnTheWay;
    return it->second.room;
}

DirectoryAnswer ClusterRoomDirectory::findRoomNow(const std::string& code) {
    using Refusal = DirectoryAnswer::Refusal;
    if (auto room = localRoomForListener(code)) return {std::move(room), Refusal::none};
    KeyEntry key;
    const auto outcome = bus_->getKey(code, key);
    if (outcome == KeyOutcome::missing) return {nullptr, missingKeyRefusal()};
    if (outcome != KeyOutcome::done) return {nullptr, Refusal::unavailable};
    const auto record = decodeRoomRecord(key.value);
    if (!record) return {nullptr, Refusal::notFound};
    // A record of this run whose room is not here is one that just ended. One a previous run
    // under this name left waits for its host to resume (here or elsewhere): worth a retry.
    if (isMine(*record)) return {nullptr, Refusal::notFound};
    if (record->ownerNode == cluster_.nodeName) return {nullptr, Refusal::unavailable};
    // The owner's clock is known before its frames arrive, so that none is dropped for want
    // of it; it goes in with the mirror, or the upkeep could forget it as followed by no one.
    std::optional<ClockEstimate> ownerClock;
    {
        std::lock_guard lock(mutex_);
        const auto it = clocks_.find(record->ownerNode);
        if (it != clocks_.end()) ownerClock = it->second;
    }
    if (!ownerClock) ownerClock = measureClock(record->ownerNode);
    auto room = makeRoom(record->roomId, code);
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        // Another listener's join got here first.
        if (it != byCode_.end()) {
            ++it->second.listenersOnTheWay;
            return {it->second.room, Refusal::none};
        }
        if (ownerClock && !clocks_.contains(record->ownerNode)) {
            clocks_[record->ownerNode] = *ownerClock;
        }
        Entry& entry = byCode_[code];
        entry.listenersOnTheWay = 1;
        entry.room = room;
        entry.roomId = record->roomId;
        entry.owned = false;
        entry.ownerNode = record->ownerNode;
        entry.lastChecked = Clock::now();
        subscribeAsMirrorLocked(code, entry);
    }
    room->startAsMirror(record->hostParticipantId, record->hostConnected);
    // The listener hears every frame after its ROOM_STATE: the server knows of this relay's
    // interest in the room's audio before the join is answered.
    bus_->flush();
    return {room, Refusal::none};
}

DirectoryAnswer ClusterRoomDirectory::findRoomForHostNow(const std::string& code,
                                                         const std::string& resumeToken) {
    using Refusal = DirectoryAnswer::Refusal;
    std::shared_ptr<Room> mirror;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it != byCode_.end()) {
            if (it->second.owned) return {it->second.room, Refusal::none};
            mirror = it->second.room;
        }
    }
    // The host comes from another relay, or from a previous run of this one under the same
    // name: the cluster's record says whether its token is the room's newest, and the room
    // moves here.
    KeyEntry key;
    const auto outcome = bus_->getKey(code, key);
    if (outcome == KeyOutcome::missing) return {nullptr, missingKeyRefusal()};
    if (outcome != KeyOutcome::done) return {nullptr, Refusal::unavailable};
    auto record = decodeRoomRecord(key.value);
    if (!record || isMine(*record) || record->tokenDigest.empty() ||
        !constantTimeEquals(resumeTokenDigest(resumeToken), record->tokenDigest)) {
        return {nullptr, Refusal::notFound};
    }
    record->ownerNode = cluster_.nodeName;
    record->ownerStart = startId_;
    std::uint64_t revision = 0;
    const auto moved = bus_->updateKey(code, encodeRoomRecord(*record), key.revision, revision);
    if (moved != KeyOutcome::done) {
        // Another relay moved it first (a wrong token from here on), or the bus went away.
        return {nullptr,
                moved == KeyOutcome::unavailable ? Refusal::unavailable : Refusal::notFound};
    }
    {
        std::lock_guard lock(recordMutex_);
        ownedRecords_[code] = OwnedRecord{*record, revision, Clock::now(), false, false};
    }
    std::shared_ptr<Room> room;
    {
        std::lock_guard lock(mutex_);
        auto it = byCode_.find(code);
        if (it == byCode_.end() || it->second.room != mirror || !mirror) {
            // No listener here yet (or the mirror just went): a room of our own from the record.
            room = makeRoom(record->roomId, code);
            Entry& entry = byCode_[code];
            entry = Entry{};
            entry.room = room;
            entry.roomId = record->roomId;
            room->startAsMirror(record->hostParticipantId, false);
            it = byCode_.find(code);
        } else {
            room = mirror;
        }
        it->second.owned = true;
        it->second.ownerNode = cluster_.nodeName;
        subscribeAsOwnerLocked(code, it->second);
    }
    // Records are checked when read, so the subtraction cannot overflow; a creation time
    // ahead of this relay's wall clock makes a room of age zero.
    const double ageMs =
        static_cast<double>(std::max<std::int64_t>(0, unixNowMs() - record->createdAtUnixMs));
    room->takeOver(resumeToken, ageMs);
    // The previous owner (if it still runs) lets go of the room; mirrors follow the new owner.
    bus_->publish(roomEventsSubject(record->roomId),
                  encodeRoomEvent({RoomEvent::Kind::owner, false, cluster_.nodeName}));
    return {room, Refusal::none};
}

void ClusterRoomDirectory::removeRoom(const Room& room) {
    bool owned = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(room.code());
        if (it == byCode_.end() || it->second.room.get() != &room) return;
        owned = it->second.owned;
        byCode_.erase(it);
    }
    if (!owned) return;
    {
        std::lock_guard lock(recordMutex_);
        ownedRecords_.erase(room.code());
    }
    // The code is free again everywhere (or, with the bus away, once its key expires).
    runOnBus([this, code = room.code()] { bus_->deleteKey(code); }, {});
}

bool ClusterRoomDirectory::retireMirror(const Room& room) {
    std::lock_guard lock(mutex_);
    const auto it = byCode_.find(room.code());
    if (it == byCode_.end() || it->second.room.get() != &room) return true;
    if (it->second.owned || it->second.listenersOnTheWay > 0) return false;
    byCode_.erase(it);
    return true;
}

void ClusterRoomDirectory::listenerArrived(const Room& room) {
    std::lock_guard lock(mutex_);
    const auto it = byCode_.find(room.code());
    if (it != byCode_.end() && it->second.room.get() == &room && it->second.listenersOnTheWay > 0) {
        --it->second.listenersOnTheWay;
    }
}

std::size_t ClusterRoomDirectory::roomCount() const {
    std::lock_guard lock(mutex_);
    return byCode_.size();
}

void ClusterRoomDirectory::closeAll() {
    std::map<std::string, Entry> entries;
    {
        std::lock_guard lock(mutex_);
        entries.swap(byCode_);
    }
    // Keys stay until they expire: a host whose relay stops can resume on another one. Until
    // it does, the other relays' listeners hear that the host is away, and relays they join
    // later read it from the record.
    leaving_ = true;
    for (auto& [code, entry] : entries) {
        if (entry.owned) {
            bus_->publish(roomEventsSubject(entry.roomId),
                          encodeRoomEvent({RoomEvent::Kind::hostPresence, false, {}}));
            bool changed = false;
            {
                std::lock_guard lock(recordMutex_);
                const auto it = ownedRecords_.find(code);
                if (it != ownedRecords_.end() && it->second.record.hostConnected) {
                    it->second.record.hostConnected = false;
                    changed = true;
                }
            }
            if (changed) queueRecordWrite(code);
        }
        entry.room->shutDown();
    }
}

std::optional<double> ClusterRoomDirectory::clockOffsetTo(const std::string& node) const {
    std::lock_guard lock(mutex_);
    const auto it = clocks_.find(node);
    if (it == clocks_.end()) return std::nullopt;
    return it->second.offsetMs;
}

// --- What rooms tell the cluster -------------------------------------------------------------

void ClusterRoomDirectory::publishFrame(const Room& room, const SharedFrame& frame) {
    bus_->publish(roomAudioSubject(room.id()), std::span<const std::uint8_t>(*frame));
}

void ClusterRoomDirectory::publishHostPresence(const Room& room, bool connected) {
    bus_->publish(roomEventsSubject(room.id()),
                  encodeRoomEvent({RoomEvent::Kind::hostPresence, connected, {}}));
    // Relays that take a listener in later read it from the record.
    {
        std::lock_guard lock(recordMutex_);
        const auto it = ownedRecords_.find(room.code());
        if (it == ownedRecords_.end() || it->second.record.hostConnected == connected) return;
        it->second.record.hostConnected = connected;
    }
    queueRecordWrite(room.code());
}

void ClusterRoomDirectory::publishEnded(const Room& room, std::string_view reason) {
    bus_->publish(roomEventsSubject(room.id()),
                  encodeRoomEvent({RoomEvent::Kind::ended, false, std::string(reason)}));
}

void ClusterRoomDirectory::publishListenerCount(const Room& room, std::size_t count) {
    RoomEvent event{RoomEvent::Kind::listenerCount, false, {}};
    event.count = count;
    bus_->publish(roomEventsSubject(room.id()), encodeRoomEvent(event));
}

void ClusterRoomDirectory::reportListeners(const Room& room, ListenerReport report) {
    report.node = cluster_.nodeName;
    bus_->publish(roomListenersSubject(room.id()), encodeListenerReport(report));
}

void ClusterRoomDirectory::storeResumeToken(const Room& room, std::string_view hostParticipantId,
                                            std::string_view token,
                                            std::function<void(bool)> done) {
    {
        std::lock_guard lock(recordMutex_);
        const auto it = ownedRecords_.find(room.code());
        if (it == ownedRecords_.end()) {
            done(false);
            return;
        }
        it->second.record.hostParticipantId = std::string(hostParticipantId);
        it->second.record.tokenDigest = resumeTokenDigest(token);
    }
    queueRecordWrite(room.code(), std::move(done));
}

void ClusterRoomDirectory::queueRecordWrite(const std::string& code,
                                            std::function<void(bool)> done) {
    {
        std::lock_guard lock(recordMutex_);
        const auto it = ownedRecords_.find(code);
        if (it == ownedRecords_.end()) {
            if (done) done(false);
            return;
        }
        // One write already waiting takes the newest record with it.
        if (it->second.queued && !done) return;
        it->second.queued = true;
    }
    auto shared = std::make_shared<std::function<void(bool)>>(std::move(done));
    runOnBus(
        [this, code, shared] {
            OwnedRecord copy;
            {
                std::lock_guard lock(recordMutex_);
                const auto it = ownedRecords_.find(code);
                if (it == ownedRecords_.end()) {
                    if (*shared) (*shared)(false);
                    return;
                }
                it->second.queued = false;
                copy = it->second;
            }
            // No lock is held across the round trips: rooms update records meanwhile, and
            // their writes queue behind this one.
            const bool ours = writeRecord(code, copy);
            {
                std::lock_guard lock(recordMutex_);
                const auto it = ownedRecords_.find(code);
                if (it != ownedRecords_.end()) {
                    it->second.revision = copy.revision;
                    it->second.writtenAt = copy.writtenAt;
                    it->second.dirty = copy.dirty;
                }
            }
            if (!ours) followNewOwner(code, {});
            if (*shared) (*shared)(ours);
        },
        [this, code, shared] {
            // Not written now: the upkeep writes it once the bus is back.
            {
                std::lock_guard lock(recordMutex_);
                const auto it = ownedRecords_.find(code);
                if (it != ownedRecords_.end()) {
                    it->second.queued = false;
                    it->second.dirty = true;
                }
            }
            if (*shared) (*shared)(true);
        });
}

bool ClusterRoomDirectory::writeRecord(const std::string& code, OwnedRecord& owned) {
    if (!bus_->connected()) {
        owned.dirty = true;
        return true;
    }
    const std::string value = encodeRoomRecord(owned.record);
    std::uint64_t revision = 0;
    auto outcome = bus_->updateKey(code, value, owned.revision, revision);
    if (outcome == KeyOutcome::conflict || outcome == KeyOutcome::missing) {
        KeyEntry current;
        const auto read = bus_->getKey(code, current);
        if (read == KeyOutcome::missing) {
            // The bus lost the key (it restarted, or the key expired while unreachable): the
            // room is still ours, so its code is registered again.
            outcome = bus_->createKey(code, value, revision);
        } else if (read == KeyOutcome::done) {
            const auto record = decodeRoomRecord(current.value);
            if (record && !isMine(*record)) return false;
            outcome = bus_->updateKey(code, value, current.revision, revision);
        } else {
            outcome = KeyOutcome::unavailable;
        }
    }
    if (outcome == KeyOutcome::done) {
        owned.revision = revision;
        owned.writtenAt = Clock::now();
        owned.dirty = false;
        return true;
    }
    // Unreachable: the room goes on here alone and the record is written once the bus is back.
    owned.dirty = true;
    return outcome != KeyOutcome::conflict;
}

void ClusterRoomDirectory::followNewOwner(const std::string& code,
                                          const std::string& claimedOwner) {
    KeyEntry key;
    if (bus_->getKey(code, key) != KeyOutcome::done) return;
    const auto record = decodeRoomRecord(key.value);
    // Only the record moves a room: a message claiming it, from a relay with a bug or from
    // anyone else on the bus, neither evicts a host nor sends a mirror after another clock.
    if (!record || isMine(*record)) return;
    if (!claimedOwner.empty() && record->ownerNode != claimedOwner) return;
    std::shared_ptr<Room> room;
    bool owned = false;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it == byCode_.end()) return;
        room = it->second.room;
        owned = it->second.owned;
        if (!owned) it->second.ownerNode = record->ownerNode;
    }
    if (owned) {
        becomeMirror(code, record->ownerNode);
        return;
    }
    // The host moved: it learns who listens here, and its relay's clock is measured (by the
    // upkeep thread) before its frames can be placed in time.
    room->acceptHostPresence(true);
    room->reportPresence();
    wakeUpkeep();
}

// --- What the cluster tells rooms ------------------------------------------------------------

void ClusterRoomDirectory::onAudio(const std::string& code, std::span<const std::uint8_t> data) {
    std::shared_ptr<Room> room;
    double offsetMs = 0.0;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it == byCode_.end() || it->second.owned) return;
        const auto clock = clocks_.find(it->second.ownerNode);
        // Until the owner's clock is known a frame cannot be placed in time: better unheard.
        if (clock == clocks_.end()) return;
        room = it->second.room;
        offsetMs = clock->second.offsetMs;
    }
    // The owner's play-at is on its clock; ours is that minus the offset (theirs − ours). The
    // frame is checked as a host's would be.
    auto moved = withPlayAtMoved(data, -offsetMs);
    if (!moved) return;
    const auto header = readAudioFrameHeader(*moved);
    if (!header || header->playAtMs < clock_.nowMs() - staleFrameToleranceMs) return;
    room->acceptClusterFrame(std::make_shared<const std::vector<std::uint8_t>>(std::move(*moved)));
}

void ClusterRoomDirectory::onEvent(const std::string& code, std::span<const std::uint8_t> data) {
    const auto event = decodeRoomEvent(asText(data));
    if (!event) return;
    std::shared_ptr<Room> room;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it == byCode_.end()) return;
        room = it->second.room;
    }
    switch (event->kind) {
        case RoomEvent::Kind::hostPresence: room->acceptHostPresence(event->hostConnected); break;
        case RoomEvent::Kind::ended: room->endFromCluster(event->text); break;
        case RoomEvent::Kind::listenerCount: room->acceptListenerCount(event->count); break;
        case RoomEvent::Kind::owner:
            if (event->text == cluster_.nodeName) break;
            // Checked against the record, on the bus worker: no request may wait on a
            // delivery thread.
            runOnBus([this, code, node = event->text] { followNewOwner(code, node); }, {});
            break;
    }
}

void ClusterRoomDirectory::onListenerReport(const std::string& code,
                                            std::span<const std::uint8_t> data) {
    auto report = decodeListenerReport(asText(data));
    if (!report || report->node == cluster_.nodeName) return;
    std::shared_ptr<Room> room;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it == byCode_.end() || !it->second.owned) return;
        room = it->second.room;
    }
    room->acceptListenerReport(std::move(*report));
}

void ClusterRoomDirectory::becomeMirror(const std::string& code, const std::string& newOwner) {
    std::shared_ptr<Room> room;
    {
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(code);
        if (it == byCode_.end() || !it->second.owned) return;
        it->second.owned = false;
        it->second.ownerNode = newOwner;
        it->second.lastChecked = Clock::now();
        subscribeAsMirrorLocked(code, it->second);
        room = it->second.room;
    }
    {
        std::lock_guard lock(recordMutex_);
        ownedRecords_.erase(code);
    }
    room->handOver();
    wakeUpkeep();
}

// --- Clocks ----------------------------------------------------------------------------------

std::optional<ClusterRoomDirectory::ClockEstimate> ClusterRoomDirectory::measureClock(
    const std::string& node) {
    std::optional<ClockEstimate> best;
    for (int i = 0; i < pingsPerMeasurement; ++i) {
        const double sentAt = clock_.nowMs();
        const auto reply = bus_->request(nodeClockSubject(node), "", pingTimeout);
        const double receivedAt = clock_.nowMs();
        // A relay that does not answer one ping is not waited for seven more times.
        if (!reply) break;
        double theirs = 0.0;
        const auto [end, error] =
            std::from_chars(reply->data(), reply->data() + reply->size(), theirs);
        if (error != std::errc{} || !std::isfinite(theirs)) continue;
        // Their reading was taken about halfway through the round trip.
        const ClockEstimate estimate{theirs - (sentAt + receivedAt) / 2.0, receivedAt - sentAt,
                                     Clock::now()};
        if (!best || estimate.roundTripMs < best->roundTripMs) best = estimate;
    }
    return best;
}

// --- Upkeep ----------------------------------------------------------------------------------

void ClusterRoomDirectory::wakeUpkeep() {
    {
        std::lock_guard lock(maintenanceMutex_);
        upkeepRequested_ = true;
    }
    maintenanceWake_.notify_all();
}

void ClusterRoomDirectory::maintain() {
    std::unique_lock lock(maintenanceMutex_);
    while (!stopping_) {
        maintenanceWake_.wait_for(lock, 1s, [this] { return stopping_ || upkeepRequested_; });
        upkeepRequested_ = false;
        if (stopping_) return;
        lock.unlock();
        maintainOnce();
        lock.lock();
    }
}

void ClusterRoomDirectory::maintainOnce() {
    const auto now = Clock::now();
    // After the bus was away, every owned key is written at once: the server may have lost them.
    const auto reconnections = bus_->reconnections();
    const bool reconnected = reconnections != seenReconnections_;
    seenReconnections_ = reconnections;
    // Owned rooms: keep their keys alive (on the bus worker, where every record is written);
    // one another relay took over becomes a mirror there. A relay that stops leaves them be.
    const auto refreshEvery =
        std::max<std::chrono::milliseconds>(cluster_.keyTimeToLive / 3, 250ms);
    std::vector<std::string> due;
    if (!leaving_ && bus_->connected()) {
        std::lock_guard lock(recordMutex_);
        for (const auto& [code, owned] : ownedRecords_) {
            if (owned.queued) continue;
            if (reconnected || owned.dirty || now - owned.writtenAt >= refreshEvery) {
                due.push_back(code);
            }
        }
    }
    for (const auto& code : due) queueRecordWrite(code);

    // Mirrors: tell owners who listens here, follow moves, end rooms gone from the cluster.
    struct MirrorCheck {
        std::string code;
        std::shared_ptr<Room> room;
        std::string ownerNode;
        bool checkRecord;
    };
    std::vector<MirrorCheck> mirrors;
    std::vector<std::string> nodes;
    {
        std::lock_guard lock(mutex_);
        for (auto& [code, entry] : byCode_) {
            if (entry.owned) continue;
            const bool due = now - entry.lastChecked >= reportPeriod;
            if (due) entry.lastChecked = now;
            mirrors.push_back({code, entry.room, entry.ownerNode, due});
            nodes.push_back(entry.ownerNode);
        }
        for (auto it = clocks_.begin(); it != clocks_.end();) {
            // Offsets to relays no mirror follows any more are dropped.
            if (std::find(nodes.begin(), nodes.end(), it->first) == nodes.end()) {
                it = clocks_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto& mirror : mirrors) {
        if (!mirror.checkRecord) continue;
        mirror.room->reportPresence();
        KeyEntry key;
        const auto outcome = bus_->getKey(mirror.code, key);
        if (outcome == KeyOutcome::missing) {
            std::lock_guard lock(mutex_);
            const auto it = byCode_.find(mirror.code);
            if (it == byCode_.end() || it->second.owned) continue;
            auto& since = it->second.missingSince;
            if (!since) since = now;
            // Its owner is gone and no relay took it over in time. A bus that just restarted
            // has lost every key for the moment its owners take to write them again.
            if (now - *since >= missingKeyGrace) {
                mirror.room->endFromCluster(std::string(RoomEndReason::hostLost));
            }
            continue;
        }
        if (outcome != KeyOutcome::done) continue;
        const auto record = decodeRoomRecord(key.value);
        if (!record) continue;
        std::lock_guard lock(mutex_);
        const auto it = byCode_.find(mirror.code);
        if (it == byCode_.end() || it->second.owned) continue;
        it->second.missingSince.reset();
        if (record->ownerNode != cluster_.nodeName) it->second.ownerNode = record->ownerNode;
    }
    // Offsets to every owner this relay mirrors, fresh every few seconds.
    std::sort(nodes.begin(), nodes.end());
    nodes.erase(std::unique(nodes.begin(), nodes.end()), nodes.end());
    for (const auto& node : nodes) {
        {
            std::lock_guard lock(mutex_);
            const auto it = clocks_.find(node);
            if (it != clocks_.end() && now - it->second.measuredAt < clockPeriod) continue;
        }
        const auto estimate = measureClock(node);
        if (!estimate) continue;
        std::lock_guard lock(mutex_);
        auto& known = clocks_[node];
        // A slow round trip says less than a quick one measured a little earlier.
        if (known.measuredAt == Clock::time_point{} ||
            estimate->roundTripMs <= known.roundTripMs * 2.0 ||
            now - known.measuredAt > 4 * clockPeriod) {
            known = *estimate;
        } else {
            known.measuredAt = estimate->measuredAt;
        }
    }
}

}  // namespace velmora
