#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sysinfo_collector/base.hpp"

namespace sc = sysinfo_collector;

TEST(CollectorResult, ToDictHasTheFiveKeysInOrderWithNullForAbsentValues) {
  struct Case {
    const char* name;
    sc::CollectorResult result;
    sc::DictValue error;
    sc::DictValue timestamp;
  };
  const sc::CollectorData data{{"cpu", std::string("VendorA (8 C)")}, {"kvm", std::int64_t{1}}};
  sc::CollectorResult stamped("time_info", true, data);
  stamped.timestamp = "2025-03-14T09:30:05";
  const std::vector<Case> cases = {
      {"success with data", sc::CollectorResult("hardware_info", true, data), std::monostate{},
       std::monostate{}},
      {"failure with an error", sc::CollectorResult("kvm_detection", false, {}, "boom"),
       std::string("boom"), std::monostate{}},
      {"a timestamp set by the caller", stamped, std::monostate{},
       std::string("2025-03-14T09:30:05")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const sc::OrderedMap<sc::DictValue> dict = c.result.to_dict();
    std::vector<std::string> keys;
    for (const auto& [key, value] : dict) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"module", "success", "data", "error", "timestamp"}));
    EXPECT_EQ(dict.at("module"), sc::DictValue(c.result.module_name));
    EXPECT_EQ(dict.at("success"), sc::DictValue(c.result.success));
    EXPECT_EQ(dict.at("data"), sc::DictValue(c.result.data));
    EXPECT_EQ(dict.at("error"), c.error);
    EXPECT_EQ(dict.at("timestamp"), c.timestamp);
  }
}
