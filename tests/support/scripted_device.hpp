// SPDX-License-Identifier: MIT
// A register block whose reads follow a script: for tests that need the hardware to answer in one
// exact way (a status that always shows a bit, a done bit on the third poll, a FIFO that hands out
// more bytes than were asked for). Install it with sorvel_sim::soc().set_device().
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>

#include "sorvel_sim/device.hpp"

namespace sorvel_test {

class ScriptedDevice final : public sorvel_sim::Device {
  public:
    /// Answers for one register: `next` values first, one per read, then `steady` for ever.
    struct Script {
        std::deque<std::uint32_t> next;
        std::uint32_t steady = 0;
    };

    explicit ScriptedDevice(const char* name, std::uint32_t words = sorvel_sim::kBlockWords)
        : name_(name), words_(words) {}

    /// Reads of `word` give `values` in turn, then `steady`.
    void script(std::uint32_t word, std::deque<std::uint32_t> values, std::uint32_t steady) {
        scripts_[word] = Script{std::move(values), steady};
    }
    /// Reads of `word` give `steady`, and what was written there is ignored.
    void always(std::uint32_t word, std::uint32_t steady) { script(word, {}, steady); }
    /// Reads of `word` are computed by `fn` (after the script's `next` values are used up).
    void compute(std::uint32_t word, std::function<std::uint32_t()> fn) { computed_[word] = std::move(fn); }

    [[nodiscard]] const char* name() const override { return name_; }
    [[nodiscard]] bool has_register(std::uint32_t word) const override { return word < words_; }
    [[nodiscard]] const char* register_name(std::uint32_t /*word*/) const override { return "scripted"; }

    std::uint32_t read(std::uint32_t word, sorvel_sim::Time /*now*/) override {
        auto s = scripts_.find(word);
        if (s != scripts_.end() && !s->second.next.empty()) {
            const std::uint32_t v = s->second.next.front();
            s->second.next.pop_front();
            return v;
        }
        if (auto c = computed_.find(word); c != computed_.end()) {
            return c->second();
        }
        if (s != scripts_.end()) {
            return s->second.steady;
        }
        auto m = memory_.find(word);
        return m == memory_.end() ? 0 : m->second;
    }

    void write(std::uint32_t word, std::uint32_t value, sorvel_sim::Time /*now*/) override {
        memory_[word] = value;
    }

    void reset() override {
        scripts_.clear();
        computed_.clear();
        memory_.clear();
    }

    /// Last value written to `word` (registers without a script read back what was written).
    [[nodiscard]] std::uint32_t written(std::uint32_t word) const {
        auto m = memory_.find(word);
        return m == memory_.end() ? 0 : m->second;
    }

  private:
    const char* name_;
    std::uint32_t words_;
    std::map<std::uint32_t, Script> scripts_;
    std::map<std::uint32_t, std::function<std::uint32_t()>> computed_;
    std::map<std::uint32_t, std::uint32_t> memory_;
};

}  // namespace sorvel_test
