#include "sysinfo_collector/ordered_map.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sc = sysinfo_collector;

namespace {

std::vector<std::string> keys(const sc::OrderedMap<int>& map) {
  std::vector<std::string> out;
  for (const auto& [key, value] : map) out.push_back(key);
  return out;
}

}  // namespace

// Small maps search linearly, large ones through their index: both must
// behave alike across the size where the index starts.
TEST(OrderedMap, KeepsInsertionOrderAndFindsEveryKeyAtEverySize) {
  for (const std::size_t size : {std::size_t{3}, sc::OrderedMap<int>::kIndexFrom - 1,
                                 sc::OrderedMap<int>::kIndexFrom, std::size_t{1000}}) {
    SCOPED_TRACE(size);
    sc::OrderedMap<int> map;
    std::vector<std::string> expected;
    // Keys in an order that is neither sorted nor hashed.
    for (std::size_t i = 0; i < size; ++i) {
      const std::string key = "k" + std::to_string((i * 7919) % size);
      map.set(key, static_cast<int>(i));
      expected.push_back(key);
    }
    EXPECT_EQ(keys(map), expected);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(map.at(expected[i]), static_cast<int>(i));
    EXPECT_FALSE(map.contains("absent"));

    // Replacing keeps the place; operator[] appends at the end.
    map.set(expected.front(), -1);
    map["new"] = 5;
    EXPECT_EQ(map.size(), size + 1);
    EXPECT_EQ(map.begin()->second, -1);
    EXPECT_EQ(keys(map).back(), "new");

    // Erasing keeps the others findable, also when it drops below the index size.
    EXPECT_TRUE(map.erase(expected.front()));
    EXPECT_FALSE(map.erase(expected.front()));
    EXPECT_FALSE(map.contains(expected.front()));
    for (std::size_t i = 1; i < size; ++i) ASSERT_EQ(map.at(expected[i]), static_cast<int>(i));
    EXPECT_EQ(map.at("new"), 5);

    // Equal by entries and order, whatever the index holds.
    sc::OrderedMap<int> copy = map;
    EXPECT_EQ(copy, map);
    copy.erase("new");
    copy["new"] = 5;
    EXPECT_EQ(copy, map);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_FALSE(copy.contains("new"));
    copy["new"] = 1;
    EXPECT_EQ(copy.at("new"), 1);
  }
}
