#pragma once
// The collector contract and the records in which collected values and
// outcomes travel between the driver, the front end and the writers.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "sysinfo_collector/log.hpp"
#include "sysinfo_collector/ordered_map.hpp"
#include "sysinfo_collector/export.hpp"

namespace sysinfo_collector {

// A collected value: text or a whole number.
using DataValue = std::variant<std::string, std::int64_t>;

// The flat, ordered map of values one collector returns; empty means that
// the collector found nothing.
using CollectorData = OrderedMap<DataValue>;

// Text of a value: the text itself, or a whole number in decimal.
[[nodiscard]] SYSINFO_COLLECTOR_EXPORT std::string to_text(const DataValue& value);

// The outcome of one module. A successful entry has `data` (never empty);
// a failed one has `error`.
struct ModuleResult {
  std::string name;  // Hardware Information
  bool success = false;
  std::optional<CollectorData> data;
  std::optional<std::string> error;  // No data collected

  bool operator==(const ModuleResult&) const = default;
};

// The driver's outcome; `results` is keyed by module key in walk order.
struct CollectionReport {
  OrderedMap<ModuleResult> results;
  std::int64_t success_count = 0;
  std::int64_t failed_count = 0;
  std::int64_t total_modules = 0;  // enabled modules, including those without a collector
};

// The values of the console report, as the QR step consumes them. Empty text
// when the module did not succeed, "Unknown" when it succeeded without the key.
struct SystemInfo {
  std::string release;      // Example Linux Server 9.2 (Final)
  std::string cpu;          // ExampleVendor (8 C): the short form
  std::string memory;       // 15.37 GB
  std::string kernel_arch;  // 6.6.30-5.x86_64
  std::string time;         // 2025/03/14 09:30:05
  std::int64_t kvm = -1;    // 1 virtual, 0 physical, -1 undetermined

  bool operator==(const SystemInfo&) const = default;
};

// The abstract base of every collector. A collector contains its own
// failures and returns what it could gather; the driver still guards against
// a throw.
class SYSINFO_COLLECTOR_EXPORT BaseCollector {
 public:
  // `name` is the module key; the logger is collector.<module key>.
  explicit BaseCollector(std::string name);
  virtual ~BaseCollector() = default;
  BaseCollector(const BaseCollector&) = delete;
  BaseCollector& operator=(const BaseCollector&) = delete;

  virtual CollectorData collect() = 0;
  // The base answers true.
  virtual bool is_available();
  // The base answers true when the map holds at least one entry.
  virtual bool validate_data(const CollectorData& data);

  [[nodiscard]] const std::string& name() const { return name_; }
  [[nodiscard]] const log::Logger& logger() const { return *logger_; }

 private:
  std::string name_;
  const log::Logger* logger_;
};

// A value of CollectorResult::to_dict: absent (null), a flag, text or a map.
using DictValue = std::variant<std::monostate, bool, std::string, CollectorData>;

// A result wrapper offered beside the base; the driver does not use it.
struct SYSINFO_COLLECTOR_EXPORT CollectorResult {
  CollectorResult(std::string module_name, bool success, CollectorData data = {},
                  std::optional<std::string> error = std::nullopt);

  std::string module_name;
  bool success;
  CollectorData data;
  std::optional<std::string> error;
  std::optional<std::string> timestamp;  // nothing in the library sets it

  // Keys module, success, data, error, timestamp, in this order; absent values are null.
  [[nodiscard]] OrderedMap<DictValue> to_dict() const;
};

}  // namespace sysinfo_collector
