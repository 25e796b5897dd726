#include "monitor/MacAudioMonitor.hpp"

#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/container/small_vector.hpp>
#include <cmath>
#include <future>
#include <limits>

#include "platform/clock/MonotonicClock.hpp"
#include "shared/StatusLine.hpp"
#include "worker/PCMConversion.hpp"
#include "worker/ProbeError.hpp"
#include "worker/StandardError.hpp"

namespace velmora {
namespace {

constexpr double playNowThresholdMs = 2.0;

}  // namespace

MacAudioMonitor::MacAudioMonitor(AudioPlaybackSystem& audio,
                                 const AudioStreamBasicDescription& tapFormat, LineWriter writeLine,
                                 boost::asio::io_context* queueContext)
    : audio_(audio),
      writeLine_(writeLine ? std::move(writeLine)
                           : LineWriter([](std::string_view line) { writeStandardError(line); })),
      ownContext_(queueContext ? nullptr : std::make_unique<boost::asio::io_context>(1)),
      queue(boost::asio::make_strand(queueContext ? queueContext->get_executor()
                                                  : ownContext_->get_executor())),
      sampleRate(tapFormat.sampleRate),
      channels(tapFormat.channelsPerFrame) {
    auto playbackFormat = audio_.makePlaybackFormat(sampleRate, channels);
    if (!playbackFormat) throw ProbeError::unsupportedFormat(tapFormat);
    format = *playbackFormat;
    player = audio_.makePlayer(format);

    if (ownContext_) {
        queueWork_.emplace(boost::asio::make_work_guard(*ownContext_));
        queueThread_ = std::thread([this] {
            // The queue's label, "com.velmora.tandrelle.monitor", is longer than the 15
            // characters a thread name may have.
            pthread_setname_np(pthread_self(), "velmora-monitor");
            ownContext_->run();
        });
    }
    // Idle but for engine starts and output changes: it costs no wake-ups while sharing.
    engineContext_ = std::make_shared<boost::asio::io_context>(1);
    engineWork_.emplace(boost::asio::make_work_guard(*engineContext_));
    engineThread_ = std::thread([context = engineContext_] {
        pthread_setname_np(pthread_self(), "velmora-engine");
        context->run();
    });
}

template <typename Work>
void MacAudioMonitor::onQueueDo(Work work) {
    if (ownContext_) {
        // The destructor ends this queue before the monitor goes, so `this` outlives the work.
        boost::asio::post(queue, std::move(work));
    } else {
        // A shared context may outlive the monitor: the work holds it only weakly and is
        // skipped once it is gone.
        boost::asio::post(queue, [weak = weak_from_this(), work = std::move(work)]() mutable {
            if (auto self = weak.lock()) work();
        });
    }
}

std::shared_ptr<MacAudioMonitor> MacAudioMonitor::create(
    AudioPlaybackSystem& audio, const AudioStreamBasicDescription& tapFormat, LineWriter writeLine,
    boost::asio::io_context* queueContext) {
    std::shared_ptr<MacAudioMonitor> monitor(
        new MacAudioMonitor(audio, tapFormat, std::move(writeLine), queueContext));
    monitor->outputLatencyMs = estimatedOutputLatencyMs(audio);
    if (auto error = monitor->player->startEngine()) throw AudioEngineError(*error);
    monitor->writeLine_(StatusLine::monitorReady(monitor->outputLatencyMs));
    std::weak_ptr<MacAudioMonitor> weak = monitor;
    monitor->configurationObserver = audio.addDefaultOutputListener([weak] {
        if (auto strong = weak.lock()) strong->handleOutputConfigurationChange();
    });
    return monitor;
}

template <typename Work>
void MacAudioMonitor::onQueueWait(Work work) {
    if (queue.get_inner_executor().context().stopped()) {
        // Nothing runs the queue any more, so nothing else can touch the state.
        work();
        return;
    }
    // Posted without `onQueueDo`'s weak hold: the destructor stops through here too, and this
    // call waits for the work anyway.
    std::promise<void> done;
    boost::asio::post(queue, [&work, &done] {
        work();
        done.set_value();
    });
    done.get_future().wait();
}

MacAudioMonitor::~MacAudioMonitor() {
    const bool onEngineThread = std::this_thread::get_id() == engineThread_.get_id();
    if (!stopped_ && !onQueue() && !onEngineThread) stop();
    if (onEngineThread) {
        // Ends once this last piece of work returns; it holds the context itself.
        engineWork_.reset();
        engineThread_.detach();
    } else {
        endEngineThread();
    }
    if (!ownContext_) return;
    queueWork_.reset();
    ownContext_->stop();
    if (queueThread_.joinable()) {
        if (onQueue()) {
            queueThread_.detach();
        } else {
            queueThread_.join();
        }
    }
}

bool MacAudioMonitor::onQueue() const { return queue.running_in_this_thread(); }

double MacAudioMonitor::estimatedOutputLatencyMs(AudioPlaybackSystem& audio) {
    auto figures = audio.defaultOutputFigures();
    if (!figures || !figures->nominalSampleRate || !figures->outputLatencyFrames ||
        !figures->safetyOffsetFrames || !figures->bufferFrameSize) {
        return 0.0;
    }
    double rate = *figures->nominalSampleRate;
    if (!(rate > 0.0)) return 0.0;
    double frames = static_cast<double>(*figures->outputLatencyFrames) +
                    static_cast<double>(*figures->safetyOffsetFrames) +
                    static_cast<double>(*figures->bufferFrameSize);
    return frames / rate * 1000.0;
}

std::uint64_t MacAudioMonitor::audioTime(double localUptimeMs) const {
    double uptimeSeconds = monotonicUptimeMs() / 1000.0;
    std::uint64_t hostNow = audio_.currentHostTime();
    HostTimebase timebase = audio_.hostTimebase();
    double ticks = (localUptimeMs - uptimeSeconds * 1000.0) / 1000.0 * 1e9 *
                   static_cast<double>(timebase.denom) / static_cast<double>(timebase.numer);
    constexpr double maximumTicks = static_cast<double>(std::numeric_limits<std::uint64_t>::max());
    if (ticks >= 0.0) {
        double target = static_cast<double>(hostNow) + ticks;
        if (!(target < maximumTicks)) return std::numeric_limits<std::uint64_t>::max();
        return hostNow + static_cast<std::uint64_t>(ticks);
    }
    double back = std::fabs(ticks);
    if (!(back < static_cast<double>(hostNow))) return 0;
    return hostNow - static_cast<std::uint64_t>(back);
}

double MacAudioMonitor::millisecondsUntil(std::uint64_t hostTime) const {
    std::uint64_t hostNow = audio_.currentHostTime();
    HostTimebase timebase = audio_.hostTimebase();
    double ticks = hostTime >= hostNow ? static_cast<double>(hostTime - hostNow)
                                       : -static_cast<double>(hostNow - hostTime);
    return ticks * static_cast<double>(timebase.numer) / static_cast<double>(timebase.denom) /
           1'000'000.0;
}

std::optional<AudioPCMBuffer> MacAudioMonitor::makeBuffer(std::span<const std::uint8_t> pcm) const {
    if (pcm.empty() || channels == 0) return std::nullopt;
    const std::size_t bytesPerFrame = static_cast<std::size_t>(channels) * 2;
    if (pcm.size() % bytesPerFrame != 0) return std::nullopt;
    std::size_t frames = pcm.size() / bytesPerFrame;
    if (frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    auto buffer = audio_.makePCMBuffer(format, static_cast<std::uint32_t>(frames));
    if (!buffer) return std::nullopt;
    buffer->setFrameLength(static_cast<std::uint32_t>(frames));
    boost::container::small_vector<float*, 8> outputs;
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        outputs.push_back(buffer->floatChannelData(channel).data());
    }
    deinterleavePCM16(pcm.data(), frames, outputs);
    return buffer;
}

void MacAudioMonitor::enqueue(std::vector<std::uint8_t> pcm, double playAtLocalMs) {
    if (waitingChunks_.fetch_add(1, std::memory_order_relaxed) >= maximumWaitingChunks) {
        waitingChunks_.fetch_sub(1, std::memory_order_relaxed);
        return;
    }
    onQueueDo([this, pcm = std::move(pcm), playAtLocalMs] {
        waitingChunks_.fetch_sub(1, std::memory_order_relaxed);
        enqueueLocked(pcm, playAtLocalMs);
    });
}

void MacAudioMonitor::enqueueLocked(const std::vector<std::uint8_t>& pcm, double playAtLocalMs) {
    if (stopping || engineBusy) return;
    auto buffer = makeBuffer(pcm);
    if (!buffer) return;
    if (!player->isEngineRunning()) {
        // The start may take seconds: this chunk is lost, like one a failed start costs.
        switchEngineLocked(false);
        return;
    }
    // Each chunk carries its own time, so that the player can come back to it after a missed
    // output cycle or a gap in the capture instead of staying late or early from then on.
    const std::uint64_t target = audioTime(playAtLocalMs - outputLatencyMs);
    player->scheduleBufferAt(*buffer, target);
    if (!started) {
        if (millisecondsUntil(target) > playNowThresholdMs) {
            player->play(target);
        } else {
            player->play();
        }
        started = true;
        writeLine_(StatusLine::monitorPlaying(playAtLocalMs));
    }
}

void MacAudioMonitor::handleOutputConfigurationChange() {
    onQueueDo([this] { handleOutputConfigurationChangeLocked(); });
}

void MacAudioMonitor::handleOutputConfigurationChangeLocked() {
    if (stopping) return;
    switchEngineLocked(true);
}

void MacAudioMonitor::switchEngineLocked(bool outputChanged) {
    if (engineBusy) {
        // The switch under way may have read the old output: follow the change after it.
        outputChangePending = outputChangePending || outputChanged;
        return;
    }
    engineBusy = true;
    // Chunks dropped during the switch would leave the back-to-back playback early by as
    // much; the first chunk after it places the player in time again.
    player->stopPlayer();
    started = false;
    boost::asio::post(*engineContext_, [weak = weak_from_this(), outputChanged] {
        if (auto self = weak.lock()) self->switchEngine(outputChanged);
    });
}

void MacAudioMonitor::switchEngine(bool outputChanged) {
    std::optional<double> latency;
    if (outputChanged) {
        latency = estimatedOutputLatencyMs(audio_);
        player->reconnectOutput();
    }
    auto error = player->startEngine();
    std::string name;
    if (outputChanged) name = audio_.defaultOutputName().value_or("another output");
    // Reported from the queue, so that whoever reads a line knows the queue is past the switch.
    onQueueDo([this, latency, error = std::move(error), name = std::move(name)] {
        engineBusy = false;
        if (error) writeLine_(StatusLine::monitorError(*error));
        if (latency) {
            outputLatencyMs = *latency;
            writeLine_(StatusLine::outputChanged(*latency, name));
        }
        if (outputChangePending && !stopping) {
            outputChangePending = false;
            switchEngineLocked(true);
        }
    });
}

void MacAudioMonitor::endEngineThread() {
    engineWork_.reset();
    if (engineThread_.joinable()) engineThread_.join();
}

void MacAudioMonitor::stop() {
    if (onQueue()) return;
    if (configurationObserver) {
        audio_.removeDefaultOutputListener(*configurationObserver);
        configurationObserver.reset();
    }
    // No new switch starts once `stopping` is set; the one under way ends before the player
    // and the engine are stopped, so they are never used from two threads at once.
    onQueueWait([this] { stopping = true; });
    endEngineThread();
    onQueueWait([this] { stopLocked(); });
    stopped_ = true;
}

void MacAudioMonitor::stopLocked() {
    stopping = true;
    player->stopPlayer();
    player->stopEngine();
    started = false;
}

}  // namespace velmora
