// SPDX-License-Identifier: MIT
// Parts loaded from shared objects (sorvel_sim/part.h), on the simulator's own contracts: an I2C
// part is an I2cTarget of BSC1, an SPI part an SpiTarget of SPI0, and a part on pins reads and
// drives GpioModel pins. PartLibrary is the loaded object and its description (the parameter
// table drives the checks of values and the help text); PartInstance is one chip made from it.
//
// The SPI side checks the bus settings against what the part declares, and when they do not fit
// answers as a board's chip would (devices/spi_fit.hpp), with one "device" diagnostic per selection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sorvel_sim/device.hpp"
#include "sorvel_sim/devices/bus_target.hpp"
#include "sorvel_sim/devices/spi_fit.hpp"
#include "sorvel_sim/part.h"

namespace sorvel_sim {

class GpioModel;

/// A part's shared object, loaded. Throws std::runtime_error (one line naming the file) when the
/// file cannot be loaded, exports no sorvel_sim_part_entry, or speaks another ABI version.
class PartLibrary {
  public:
    static std::shared_ptr<PartLibrary> open(const std::string& path);
    ~PartLibrary();
    PartLibrary(const PartLibrary&) = delete;
    PartLibrary& operator=(const PartLibrary&) = delete;

    [[nodiscard]] const sorvel_sim_part& part() const { return *part_; }
    [[nodiscard]] const std::string& path() const { return path_; }
    [[nodiscard]] bool on_i2c() const { return part_->i2c.start != nullptr; }
    [[nodiscard]] bool on_spi() const { return part_->spi.transfer != nullptr; }
    /// The index of parameter `name` in the table, or -1.
    [[nodiscard]] int param_index(std::string_view name) const;
    /// The index of pin `name`, or -1.
    [[nodiscard]] int pin_index(std::string_view name) const;
    /// An error in words if `value` does not fit parameter `index`'s type and range.
    [[nodiscard]] std::optional<std::string> check(unsigned index, const std::string& value) const;
    /// The part's --help: its summary, buses, pins and the parameter table.
    [[nodiscard]] std::string help() const;

  private:
    PartLibrary() = default;
    void* handle_ = nullptr;
    const sorvel_sim_part* part_ = nullptr;
    std::string path_;
};

/// An error in words if `value` does not fit row `index` of `part`'s parameter table (its type
/// and range): what a loaded part and a built-in kind are both checked by.
[[nodiscard]] std::optional<std::string> check_part_param(const sorvel_sim_part& part, unsigned index,
                                                          const std::string& value);
/// The --help text of `part`: its summary, how it attaches (`on_i2c`, `on_spi`, its pins), its bus
/// limits and its parameter table.
[[nodiscard]] std::string part_help_text(const sorvel_sim_part& part, bool on_i2c, bool on_spi);
/// The number of a value that passed the check of an INT or REAL row (nullopt for other types).
[[nodiscard]] std::optional<double> param_number(std::uint32_t type, const std::string& value);

/// Where the parts in the box are found by name (NAME.so in that directory). Set by the runner
/// and its preload (the "parts" directory beside the preload library).
void set_parts_directory(std::string dir);
[[nodiscard]] const std::string& parts_directory();
/// The file of part `name_or_path`: a path (containing '/' or ending in ".so") as it is, a plain
/// name as NAME.so in the parts directory; nullopt if there is no such file.
[[nodiscard]] std::optional<std::string> find_part(const std::string& name_or_path);

/// One chip made from a part.
class PartInstance {
  public:
    /// `label` names the instance in diagnostics ("bme280@0x76"). Throws std::runtime_error if the
    /// part's create() fails.
    PartInstance(std::shared_ptr<PartLibrary> lib, std::string label);
    ~PartInstance();
    PartInstance(const PartInstance&) = delete;
    PartInstance& operator=(const PartInstance&) = delete;

    [[nodiscard]] const PartLibrary& library() const { return *lib_; }
    [[nodiscard]] const sorvel_sim_part& part() const { return lib_->part(); }
    [[nodiscard]] void* self() const { return self_; }
    [[nodiscard]] const char* label() const { return block_.label.c_str(); }

    /// Sets a parameter by name after the table's check; the error (the table's or the part's own
    /// words) if refused. Safe in signal context when the value is short (no allocation then on
    /// success; a refusal allocates its message).
    std::optional<std::string> set_param(std::string_view name, const std::string& value);
    /// set_param for a value the table's check has passed already (a pin script's, applied in the
    /// trap): allocates nothing; a refusal of the part's own is reported on the diagnostics channel.
    void set_checked_param(std::string_view name, const std::string& value) noexcept;
    /// Connects the part's pins (by name) to GPIO numbers of `gpio`; the part then sees their level
    /// changes. An error if a name is not the part's.
    std::optional<std::string> connect(GpioModel& gpio,
                                       const std::vector<std::pair<std::string, unsigned>>& pins);

    /// The part at power-on with its pins connected (its reset(): it drives its outputs' idle
    /// levels).
    void power_on();
    /// Fires the timers due by `t` (before any other callback: the part's time moves lazily).
    void run_timers(Time t);
    /// The earliest timer the part has asked for, or ~0.
    [[nodiscard]] Time next_timer() const noexcept;
    /// The time the instance's callbacks see (the bus time during a bus event).
    void set_time(Time t) { time_ = t; }
    void report(const char* text);
    [[nodiscard]] std::uint64_t reports() const { return reports_; }
    void finish();
    /// The part's bytes for --state, as of the later of its last callback and now().
    std::vector<std::uint8_t> save() const;
    bool restore(const std::vector<std::uint8_t>& bytes);

  private:
    struct Block final : Device {
        std::string label;
        [[nodiscard]] const char* name() const override { return label.c_str(); }
        [[nodiscard]] bool has_register(std::uint32_t) const override { return false; }
        [[nodiscard]] const char* register_name(std::uint32_t) const override { return "part"; }
        std::uint32_t read(std::uint32_t, Time) override { return 0; }
        void write(std::uint32_t, std::uint32_t, Time) override {}
        void reset() override {}
    };
    struct Timer {
        Time at;
        std::uint64_t tag;
    };
    static constexpr std::size_t kTimers = 32;
    // Pin changes a part can schedule from the trap before the program next runs outside it.
    static constexpr std::size_t kPinChangeRoom = 1024;

    static sorvel_sim_time_ns host_now(void* ctx);
    static int32_t host_call_at(void* ctx, sorvel_sim_time_ns at, uint64_t tag);
    static void host_diagnostic(void* ctx, uint32_t kind, const char* text);
    static int32_t host_pin_read(void* ctx, uint32_t pin);
    static void host_pin_drive(void* ctx, uint32_t pin, uint32_t level, sorvel_sim_time_ns at);

    std::shared_ptr<PartLibrary> lib_;
    Block block_;
    sorvel_sim_host host_{};
    void* self_ = nullptr;
    mutable Time time_ = 0;  // save() brings it to now()
    std::uint64_t reports_ = 0;
    std::array<Timer, kTimers> timers_{};
    std::size_t timer_count_ = 0;
    bool in_timers_ = false;
    bool in_pin_changed_ = false;
    GpioModel* gpio_ = nullptr;
    std::vector<int> pins_;  // GPIO of each of the part's pins, -1 if not connected
    std::uint64_t listener_ = 0;
    bool listening_ = false;
};

/// The instance with `label` ("ssd1306@0x3c", "bme280@cs0", "hc-sr04"), or nullptr: what a pin
/// script's "TIME LABEL.PARAMETER VALUE" names. Instances register themselves while they live.
[[nodiscard]] PartInstance* find_part_instance(std::string_view label);
/// Every instance alive, oldest first (what --state saves).
[[nodiscard]] const std::vector<PartInstance*>& part_instances();
/// Fires every instance's timers due by `t`: the runner calls it before a register access at or
/// after next_part_timer(), so a part's timer comes at the first access at or after its time
/// whichever block the access is to. Safe in signal context.
void run_part_timers(Time t) noexcept;
/// The earliest timer of any instance, or ~0 for none.
[[nodiscard]] Time next_part_timer() noexcept;
/// Called with the time of each timer an instance asks for (in signal context too: the hook must
/// be async-signal-safe); nullptr for none. The runner moves its next check of device inputs there.
void set_part_timer_hook(void (*hook)(Time));

/// A part on the I2C bus of BSC1.
class PartI2cTarget final : public I2cTarget {
  public:
    explicit PartI2cTarget(std::unique_ptr<PartInstance> inst, std::uint8_t addr7)
        : inst_(std::move(inst)), addr7_(addr7) {}
    [[nodiscard]] const char* kind() const override { return inst_->part().name; }
    void reset() override;
    bool address(bool read) override;
    bool write(std::uint8_t byte) override;
    std::uint8_t read() override;
    void stop() override;
    void bus_rate(std::uint32_t scl_hz) override;
    void finish() override { inst_->finish(); }
    [[nodiscard]] PartInstance& instance() { return *inst_; }

  private:
    void begin();
    std::unique_ptr<PartInstance> inst_;
    std::uint8_t addr7_;
    bool in_transaction_ = false;
    bool too_fast_ = false;
    std::uint32_t rate_ = 0;
};

/// A part on a chip select of SPI0.
class PartSpiTarget final : public SpiTarget {
  public:
    explicit PartSpiTarget(std::unique_ptr<PartInstance> inst) : inst_(std::move(inst)) {}
    [[nodiscard]] const char* kind() const override { return inst_->part().name; }
    void reset() override;
    void configure(const SpiBusSettings& settings) override { settings_ = settings; }
    void select(bool active) override;
    std::uint8_t transfer(std::uint8_t mosi) override;
    void finish() override { inst_->finish(); }
    [[nodiscard]] PartInstance& instance() { return *inst_; }

  private:
    void begin();
    std::unique_ptr<PartInstance> inst_;
    SpiBusSettings settings_{};
    SpiFit fit_;
    bool selected_ = false;
};

/// A part on pins only (`--part`): the instance, kept for the run.
class PartOnPins {
  public:
    explicit PartOnPins(std::unique_ptr<PartInstance> inst) : inst_(std::move(inst)) {}
    [[nodiscard]] PartInstance& instance() { return *inst_; }

  private:
    std::unique_ptr<PartInstance> inst_;
};

}  // namespace sorvel_sim
