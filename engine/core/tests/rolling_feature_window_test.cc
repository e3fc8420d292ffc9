/*
 * Checks the window's padding, sliding, reset, width check and shape check, using a length-7
 * window of width-3 vectors. Each number n stands for {n, n + 0.25, n + 0.5}, so a flat block can
 * be written as a list of numbers.
 */
#include "engine/core/rolling_feature_window.h"

#include <gtest/gtest.h>

namespace orvant {
namespace {

// Vector number n of width 3: {n, n + 0.25, n + 0.5}.
std::vector<float> vec(int n) { return {float(n), n + 0.25f, n + 0.5f}; }

// Builds an expected flat block: concat({1, 2}) is vec(1) followed by vec(2), six floats in all.
std::vector<float> concat(std::initializer_list<int> numbers) {
  std::vector<float> flat;
  for (int n : numbers) {
    const std::vector<float> v = vec(n);
    flat.insert(flat.end(), v.begin(), v.end());
  }
  return flat;
}

TEST(RollingFeatureWindowTest, PadsWithTheOldestUntilFullThenSlides) {
  struct Case {
    const char* name;
    int pushes;
    std::vector<float> want;
  };
  // after_three shows the padding, four copies of vector 1 before 1, 2, 3. after_nine shows that
  // vectors 1 and 2 have been pushed out.
  const Case kCases[] = {
      {"after_one", 1, concat({1, 1, 1, 1, 1, 1, 1})},
      {"after_three", 3, concat({1, 1, 1, 1, 1, 2, 3})},
      {"after_seven", 7, concat({1, 2, 3, 4, 5, 6, 7})},
      {"after_nine", 9, concat({3, 4, 5, 6, 7, 8, 9})},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RollingFeatureWindow window(7, 3);
    std::vector<float> result;
    for (int n = 1; n <= c.pushes; ++n) result = window.push(vec(n));
    EXPECT_EQ(result, c.want);
    // The held count grows by one with each push and stops at 7.
    EXPECT_EQ(window.items().size(), std::min<size_t>(c.pushes, 7));
  }
}

TEST(RollingFeatureWindowTest, ResetStartsFillingAgain) {
  RollingFeatureWindow window(7, 3);
  for (int n = 1; n <= 8; ++n) window.push(vec(n));
  window.reset();
  EXPECT_TRUE(window.items().empty());
  EXPECT_EQ(window.push(vec(20)), concat({20, 20, 20, 20, 20, 20, 20}));
}

TEST(RollingFeatureWindowTest, WrongWidthLeavesTheWindowUnchanged) {
  RollingFeatureWindow window(7, 3);
  window.push(vec(1));
  try {
    window.push({1, 2});
    ADD_FAILURE() << "a vector of width 2 was accepted";
  } catch (const RollingFeatureWindowError& e) {
    EXPECT_EQ(e.kind(), RollingFeatureWindowError::Kind::wrongFeatureWidth);
    EXPECT_EQ(e.description(), "wrongFeatureWidth(expected: 3, actual: 2)");
  }
  ASSERT_EQ(window.items().size(), 1u);
  // One vector is still held, so the next push pads with vector 1 six times before vector 2.
  EXPECT_EQ(window.push(vec(2)), concat({1, 1, 1, 1, 1, 1, 2}));
}

TEST(RollingFeatureWindowTest, RefusesShapesBelowOne) {
  // Zero and negative values in either dimension are refused; 1 x 1 is the smallest shape
  // accepted.
  const std::pair<int, int> kShapes[] = {{0, 192}, {7, 0}, {-1, 192}, {7, -3}};
  for (const auto& [length, width] : kShapes) {
    SCOPED_TRACE(std::to_string(length) + "x" + std::to_string(width));
    try {
      RollingFeatureWindow window(length, width);
      ADD_FAILURE() << "shape accepted";
    } catch (const RollingFeatureWindowError& e) {
      EXPECT_EQ(e.kind(), RollingFeatureWindowError::Kind::invalidShape);
      EXPECT_STREQ(e.what(), "invalidShape");
    }
  }
  EXPECT_NO_THROW(RollingFeatureWindow(1, 1));
}

}  // namespace
}  // namespace orvant
