/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

// A process that has run an ITK reader can crash while HDF5 cleans up at exit and an ITK pool thread
// is still alive. The test binaries therefore end the way regtool ends: streams flushed, then
// _Exit, which skips the static destructors.
int
main(int argc, char ** argv)
{
  testing::InitGoogleTest(&argc, argv);
  const int status = RUN_ALL_TESTS();
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::_Exit(status);
}
