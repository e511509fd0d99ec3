/*
 * Checks the shape of one generated identifier and that a second call gives a different one.
 */
#include "desktop/platform/random.hpp"

#include <gtest/gtest.h>

namespace quorvane::platform {
namespace {

TEST(Random, UuidIsVersionFourLowerCase) {
  const std::string id = uuid_v4();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  // The variant bits fix this digit's top two bits to 10, leaving 8 to b.
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id[i], '-');
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos);
  EXPECT_NE(uuid_v4(), id);
}

}  // namespace
}  // namespace quorvane::platform
