#include "sysinfo_collector/base.hpp"

#include "sysinfo_collector/detail/text.hpp"

namespace sysinfo_collector {

std::string to_text(const DataValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) return *text;
  return detail::to_decimal(std::get<std::int64_t>(value));
}

BaseCollector::BaseCollector(std::string name)
    : name_(std::move(name)), logger_(&log::get_logger("collector." + name_)) {}

bool BaseCollector::is_available() { return true; }

bool BaseCollector::validate_data(const CollectorData& data) { return !data.empty(); }

CollectorResult::CollectorResult(std::string module_name, bool success, CollectorData data,
                                 std::optional<std::string> error)
    : module_name(std::move(module_name)),
      success(success),
      data(std::move(data)),
      error(std::move(error)) {}

OrderedMap<DictValue> CollectorResult::to_dict() const {
  const auto optional_text = [](const std::optional<std::string>& text) -> DictValue {
    if (text) return *text;
    return std::monostate{};
  };
  OrderedMap<DictValue> dict;
  dict.set("module", module_name);
  dict.set("success", success);
  dict.set("data", data);
  dict.set("error", optional_text(error));
  dict.set("timestamp", optional_text(timestamp));
  return dict;
}

}  // namespace sysinfo_collector
