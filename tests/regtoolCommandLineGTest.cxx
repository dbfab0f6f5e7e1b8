/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolTestSupport.h"

#include <gtest/gtest.h>

using regtool_test::RunRegtool;

TEST(regtoolCommandLine, NoArgumentsShowsUsageAndFails)
{
  const auto result = RunRegtool({});
  EXPECT_EQ(result.exitStatus, 1);
}
