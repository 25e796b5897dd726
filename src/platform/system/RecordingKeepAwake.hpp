#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/system/KeepAwake.hpp"

namespace velmora {

/// Stand-in for tests: records every activity begun and ended.
class RecordingKeepAwake final : public KeepAwake {
public:
    struct Record {
        std::vector<std::string> reasons;  // one per activity begun
        int ended = 0;
        int active() const { return static_cast<int>(reasons.size()) - ended; }
    };

    RecordingKeepAwake() : record_(std::make_shared<Record>()) {}

    /// Shared with the test; stays valid after the launcher is handed over.
    std::shared_ptr<const Record> record() const { return record_; }

    std::unique_ptr<KeepAwakeActivity> begin(const std::string& reason) override {
        record_->reasons.push_back(reason);
        return std::make_unique<Activity>(record_);
    }

private:
    class Activity final : public KeepAwakeActivity {
    public:
        explicit Activity(std::shared_ptr<Record> record) : record_(std::move(record)) {}
        ~Activity() override { ++record_->ended; }

    private:
        std::shared_ptr<Record> record_;
    };

    std::shared_ptr<Record> record_;
};

}  // namespace velmora
