#include <gtest/gtest.h>

#include <stdexcept>

#include "sysinfo_collector/config.hpp"
#include "sysinfo_collector/detail/collection.hpp"
#include "sysinfo_collector/detail/module_table.hpp"
#include "sysinfo_collector/interrupt.hpp"
#include "support/log_capture.hpp"

namespace sc = sysinfo_collector;

namespace {

// A collector whose behaviour each case sets.
class FakeCollector : public sc::BaseCollector {
 public:
  enum class Mode { data, empty, unavailable, throws, throws_empty, interrupt };
  FakeCollector(std::string key, Mode mode) : BaseCollector(std::move(key)), mode_(mode) {}
  sc::CollectorData collect() override {
    ++collect_calls;
    switch (mode_) {
      case Mode::data: return {{"value", std::string("x")}};
      case Mode::empty: return {};
      case Mode::throws: throw std::runtime_error("boom");
      case Mode::throws_empty: throw std::runtime_error("");
      case Mode::interrupt: throw sc::Interrupted{};
      case Mode::unavailable: break;
    }
    return {};
  }
  bool is_available() override {
    ++available_calls;
    return mode_ != Mode::unavailable;
  }
  int collect_calls = 0;
  int available_calls = 0;

 private:
  Mode mode_;
};

sc::OrderedMap<sc::ModuleConfig> modules(std::initializer_list<const char*> keys) {
  sc::OrderedMap<sc::ModuleConfig> out;
  for (const char* key : keys) out.set(key, {std::string("Name of ") + key, true, true});
  return out;
}

}  // namespace

TEST(Driver, RecordsEveryOutcomeOfTheFailureTable) {
  using Mode = FakeCollector::Mode;
  sc::detail::CollectorRegistry registry;
  registry.set("a", std::make_unique<FakeCollector>("a", Mode::data));
  registry.set("b", std::make_unique<FakeCollector>("b", Mode::empty));
  registry.set("c", std::make_unique<FakeCollector>("c", Mode::unavailable));
  registry.set("d", std::make_unique<FakeCollector>("d", Mode::throws));
  registry.set("e", std::make_unique<FakeCollector>("e", Mode::throws_empty));
  LogCapture logs;

  const sc::CollectionReport report =
      sc::detail::collect_modules(modules({"a", "missing", "b", "c", "d", "e"}), registry);

  EXPECT_EQ(report.total_modules, 6);
  EXPECT_EQ(report.success_count, 1);
  EXPECT_EQ(report.failed_count, 4);
  ASSERT_EQ(report.results.size(), 5U);
  std::vector<std::string> order;
  for (const auto& [key, entry] : report.results) order.push_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "e"}));

  const sc::ModuleResult& ok = report.results.at("a");
  EXPECT_TRUE(ok.success);
  EXPECT_EQ(ok.name, "Name of a");
  EXPECT_EQ(ok.data, (sc::CollectorData{{"value", std::string("x")}}));
  EXPECT_FALSE(ok.error);
  EXPECT_EQ(report.results.at("b").error, "No data collected");
  EXPECT_FALSE(report.results.at("b").data);
  EXPECT_EQ(report.results.at("c").error, "Collector not available");
  EXPECT_EQ(report.results.at("d").error, "boom");
  EXPECT_EQ(report.results.at("e").error, "");

  EXPECT_EQ(logs.messages("core_collector"),
            (std::vector<std::string>{
                "INFO Starting collection for 6 modules",
                "INFO Collecting data from module: Name of a",
                "INFO Successfully collected data from Name of a",
                "WARNING Collector not found for module: missing",
                "INFO Collecting data from module: Name of b",
                "WARNING No data collected from Name of b",
                "INFO Collecting data from module: Name of c",
                "WARNING Collector not available for Name of c",
                "INFO Collecting data from module: Name of d",
                "ERROR Error collecting data from Name of d: boom",
                "INFO Collecting data from module: Name of e",
                "ERROR Error collecting data from Name of e: ",
                "INFO Collection completed: 1 successful, 4 failed",
            }));
}

TEST(Driver, NoEnabledModuleGivesAnEmptyReport) {
  LogCapture logs;
  const auto report = sc::detail::collect_modules({}, sc::detail::build_registry());
  EXPECT_TRUE(report.results.empty());
  EXPECT_EQ(report.success_count + report.failed_count + report.total_modules, 0);
  EXPECT_EQ(logs.messages("core_collector").front(), "INFO Starting collection for 0 modules");
}

TEST(Driver, DisabledModuleIsNeverAsked) {
  using Mode = FakeCollector::Mode;
  sc::detail::CollectorRegistry registry;
  auto* skipped = new FakeCollector("a", Mode::data);
  registry.set("a", std::unique_ptr<sc::BaseCollector>(skipped));
  registry.set("b", std::make_unique<FakeCollector>("b", Mode::data));
  const auto report = sc::detail::collect_modules(modules({"b"}), registry);
  EXPECT_EQ(skipped->available_calls + skipped->collect_calls, 0);
  EXPECT_EQ(report.results.size(), 1U);
}

TEST(Driver, InterruptPassesThroughTheWalk) {
  using Mode = FakeCollector::Mode;
  sc::detail::CollectorRegistry registry;
  registry.set("a", std::make_unique<FakeCollector>("a", Mode::interrupt));
  EXPECT_THROW((void)sc::detail::collect_modules(modules({"a"}), registry), sc::Interrupted);
}

TEST(Driver, RegistryHoldsTheFourCollectorsInOrder) {
  const auto registry = sc::detail::build_registry();
  std::vector<std::string> keys;
  for (const auto& [key, collector] : registry) {
    keys.push_back(key);
    EXPECT_EQ(collector->name(), key);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"hardware_info", "caldraos_info", "time_info",
                                            "kvm_detection"}));
}

// A module the configuration knows but the registry lacks is skipped with a
// warning that a normal run never shows: the two must name the same modules
// in the same order.
TEST(Driver, RegistryAndConfigurationNameTheSameModulesInOrder) {
  std::vector<std::string> registry_keys;
  for (const auto& [key, collector] : sc::detail::build_registry()) registry_keys.push_back(key);

  const sc::ConfigManager config(std::string("/nonexistent/ozrin.conf"));
  std::vector<std::string> config_keys;
  for (const auto& [key, module] : config.show_config().modules) config_keys.push_back(key);
  EXPECT_EQ(registry_keys, config_keys);

  std::vector<std::string> table_keys;
  for (const sc::detail::ModuleRow& row : sc::detail::module_table()) {
    table_keys.emplace_back(row.key);
  }
  EXPECT_EQ(registry_keys, table_keys);
}
