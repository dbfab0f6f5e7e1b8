/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "regtoolImageQuality.h"

#include "regtoolTestSupport.h"

#include "itkImageRegionIteratorWithIndex.h"
#include "itkShiftScaleImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using regtool_test::ImageType;
using regtool_test::Point;

// A head-like blob with a smooth inner structure on a 40 x 36 x 28 grid of 1.5 mm voxels, its centre moved by
// `shift` voxels along x.
ImageType::Pointer
MakeBlob(double shift)
{
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { 40, 36, 28 } });
  image->SetSpacing(1.5);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetBufferedRegion()); !it.IsAtEnd(); ++it)
  {
    const auto   index = it.GetIndex();
    const double x = index[0] - 20.0 - shift, y = index[1] - 18.0, z = index[2] - 14.0;
    const double radius = std::sqrt(x * x / 196.0 + y * y / 144.0 + z * z / 100.0);
    it.Set(radius < 1.0 ? static_cast<float>(100.0 + 60.0 * std::sin(0.4 * x) * std::cos(0.3 * y)) : 0.0f);
  }
  return image;
}

// The image as the output of a pipeline, as the program's images are (a reader's or the registration's): a
// metric brings the pipeline up to date before it measures.
ImageType::Pointer
ThroughPipeline(const ImageType * image)
{
  auto filter = itk::ShiftScaleImageFilter<ImageType, ImageType>::New();
  filter->SetInput(image);
  filter->Update();
  return filter->GetOutput();
}

void
ExpectSameMeasure(const regtool_quality::Measure & expected, const regtool_quality::Measure & measured,
                  const char * name)
{
  EXPECT_EQ(expected.valid, measured.valid) << name;
  // Bit for bit: both are the same ITK metric over the same points.
  EXPECT_EQ(expected.value, measured.value) << name;
  EXPECT_EQ(expected.problem, measured.problem) << name;
}

void
ExpectSameAgreement(const regtool_quality::Agreement & expected, const regtool_quality::Agreement & measured)
{
  ExpectSameMeasure(expected.normalizedCrossCorrelation, measured.normalizedCrossCorrelation, "ncc");
  ExpectSameMeasure(expected.mutualInformation, measured.mutualInformation, "mi");
}

// Measured at the same time on two threads, both agreements are the ones measured one after the other, run
// after run; the one before registration and the one after are not swapped, and the registered image agrees
// better than the moving one.
TEST(regtoolImageQuality, BothAgreementsAtOnceEqualEachMeasuredAlone)
{
  const auto fixed = ThroughPipeline(MakeBlob(0.0));
  const auto moving = ThroughPipeline(MakeBlob(4.0));
  const auto registered = ThroughPipeline(MakeBlob(0.5));
  const auto foreground = regtool_quality::ComputeForeground(fixed.GetPointer());
  ASSERT_GT(foreground.numberOfVoxels, 1000U);

  const auto threads = itk::MultiThreaderBase::GetGlobalDefaultNumberOfThreads();
  // Two threads measure both at once; one thread, one after the other. Mattes' sums depend on the number of
  // threads, so each count has its own reference.
  for (const itk::ThreadIdType runThreads : { 2, 1 })
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(runThreads);
    const auto before = regtool_quality::MeasureAgreement(fixed.GetPointer(), moving.GetPointer(), foreground);
    const auto after = regtool_quality::MeasureAgreement(fixed.GetPointer(), registered.GetPointer(), foreground);
    ASSERT_TRUE(before.normalizedCrossCorrelation.valid && before.mutualInformation.valid);
    ASSERT_TRUE(after.normalizedCrossCorrelation.valid && after.mutualInformation.valid);
    EXPECT_GT(after.normalizedCrossCorrelation.value, before.normalizedCrossCorrelation.value);
    EXPECT_GT(after.mutualInformation.value, before.mutualInformation.value);
    for (int run = 0; run < 8; ++run)
    {
      SCOPED_TRACE(::testing::Message() << runThreads << " threads, run " << run);
      const auto [beforeAtOnce, afterAtOnce] = regtool_quality::MeasureAgreementsBeforeAndAfter(
        fixed.GetPointer(), moving.GetPointer(), registered.GetPointer(), foreground);
      ExpectSameAgreement(before, beforeAtOnce);
      ExpectSameAgreement(after, afterAtOnce);
    }
  }
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(threads);
}

// A measure that cannot be taken on one side (no foreground voxel falls inside the other image) is reported
// with its problem, and the other side is still measured.
TEST(regtoolImageQuality, AMeasureThatFailsLeavesTheOtherSide)
{
  const auto fixed = MakeBlob(0.0);
  const auto registered = MakeBlob(0.5);
  auto       elsewhere = MakeBlob(0.0);
  elsewhere->SetOrigin(Point(500.0, 0.0, 0.0));
  const auto foreground = regtool_quality::ComputeForeground(fixed.GetPointer());

  const auto [before, after] = regtool_quality::MeasureAgreementsBeforeAndAfter(
    fixed.GetPointer(), elsewhere.GetPointer(), registered.GetPointer(), foreground);
  EXPECT_FALSE(before.normalizedCrossCorrelation.valid);
  EXPECT_FALSE(before.normalizedCrossCorrelation.problem.empty());
  EXPECT_FALSE(before.mutualInformation.valid);
  EXPECT_FALSE(before.mutualInformation.problem.empty());
  EXPECT_TRUE(after.normalizedCrossCorrelation.valid);
  EXPECT_TRUE(after.mutualInformation.valid);
}
} // namespace
