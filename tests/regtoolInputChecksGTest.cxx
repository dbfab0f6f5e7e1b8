/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolInputChecks.h"

#include "itkImage.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace
{
using ImageType = itk::Image<float, 3>;

/** A 40 x 30 x 20 image of finite values, more than a block of the scan long. */
ImageType::Pointer
MakeFiniteImage()
{
  auto                  image = ImageType::New();
  ImageType::RegionType region;
  region.SetSize({ { 40, 30, 20 } });
  image->SetRegions(region);
  image->Allocate();
  float * voxels = image->GetBufferPointer();
  for (itk::SizeValueType offset = 0; offset < region.GetNumberOfPixels(); ++offset)
  {
    voxels[offset] =
      (offset % 7 == 0 ? -1.0f : 1.0f) * std::numeric_limits<float>::max() / static_cast<float>(offset + 1);
  }
  return image;
}
} // namespace

// The first voxel that is not a finite number is the one told of, wherever it lies in the scan's blocks; the
// largest and smallest finite values pass.
TEST(InputChecks, TheFirstVoxelThatIsNotFiniteIsToldOf)
{
  constexpr float infinity = std::numeric_limits<float>::infinity();
  constexpr float notANumber = std::numeric_limits<float>::quiet_NaN();
  struct Case
  {
    const char *                       name;
    std::vector<std::pair<int, float>> values; // buffer offsets and what is put there
    std::string                        problem;
  };
  const Case cases[] = {
    { "all finite, the extremes among them",
      { { 5, std::numeric_limits<float>::lowest() }, { 6, std::numeric_limits<float>::denorm_min() } },
      "" },
    { "a NaN at the first voxel", { { 0, notANumber } }, "its voxel [0, 0, 0] is nan, not a finite number" },
    { "an infinity at the last voxel", { { 23999, infinity } }, "its voxel [39, 29, 19] is inf, not a finite number" },
    { "the last voxel of a block", { { 4095, -infinity } }, "its voxel [15, 12, 3] is -inf, not a finite number" },
    { "the first of two, in two blocks",
      { { 9000, infinity }, { 4096, notANumber } },
      "its voxel [16, 12, 3] is nan, not a finite number" },
    { "the first of two in one block",
      { { 5000, notANumber }, { 4100, infinity } },
      "its voxel [20, 12, 3] is inf, not a finite number" },
  };
  for (const Case & testCase : cases)
  {
    SCOPED_TRACE(testCase.name);
    const auto image = MakeFiniteImage();
    for (const auto & [offset, value] : testCase.values)
    {
      image->GetBufferPointer()[offset] = value;
    }
    EXPECT_EQ(regtool_checks::problemWithVoxelValues(*image), testCase.problem);
  }
}
