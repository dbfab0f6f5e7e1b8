/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkSyNDeformableRegistrationMethod.h"

#include "itkImageRerozodarazaRudivuz.h"
#include "regtoolTestSupport.h"

#include "itkDisplacementFieldTransform.h"
#include "itkIdentityTransform.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"
#include "itkRegionOfInterestImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::SyNDeformableRegistrationMethod<ImageType>;
using FieldTransformType = itk::DisplacementFieldTransform<double, 3>;
using FieldType = FieldTransformType::DisplacementFieldType;

// A 32^3 phantom of 3 mm voxels (the method's finest spacing, so that it works on the full grid) and the
// same phantom warped by the known smooth field: moving(y) = fixed(y + d(y)). The method, which maps
// fixed points onto moving points, should find the inverse of y -> y + d(y).
class SyNDeformableRegistrationMethodTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
    s_Fixed = regtool_test::MakeDetailedPhantom({ { 32, 32, 32 } }, ImageType::SpacingType(3.0));
    auto warp = FieldTransformType::New();
    warp->SetDisplacementField(regtool_test::SampleKnownSmoothField(s_Fixed));
    s_Moving = regtool_test::ResampleImage(s_Fixed, warp, s_Fixed);
  }

  static void
  TearDownTestSuite()
  {
    s_Fixed = nullptr;
    s_Moving = nullptr;
  }

  static MethodType::Pointer
  MakeMethod()
  {
    auto method = MethodType::New();
    method->SetFixedImage(s_Fixed);
    method->SetMovingImage(s_Moving);
    method->SetNumberOfLevels(2);
    method->SetNumberOfIterations({ 30, 20 });
    return method;
  }

  /** Mean distance, over the phantom's voxels brighter than a tenth of its peak, between x and the point
   * that the found mapping followed by the known warp gives: 0 for a perfect recovery. */
  static double
  MeanRecoveryError(const itk::Transform<double, 3, 3> * found)
  {
    return regtool_test::MeanSmoothFieldRecoveryError(*found, HeadPoints());
  }

  /** The phantom's voxels brighter than a tenth of its peak, as physical points. */
  static std::vector<ImageType::PointType>
  HeadPoints()
  {
    return regtool_test::PointsNotBelow(s_Fixed, 0.1f * 255.0f);
  }

  static ImageType::Pointer s_Fixed;
  static ImageType::Pointer s_Moving;
};

ImageType::Pointer SyNDeformableRegistrationMethodTest::s_Fixed;
ImageType::Pointer SyNDeformableRegistrationMethodTest::s_Moving;

TEST_F(SyNDeformableRegistrationMethodTest, RecoversAKnownSmoothFieldWithoutFoldingAndWithItsInverse)
{
  auto         identity = itk::IdentityTransform<double, 3>::New();
  const double before = MeanRecoveryError(identity);
  ASSERT_GT(before, 1.0);

  const auto method = MakeMethod();
  method->Update();
  const auto * found = method->GetDisplacementFieldTransform();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(method->GetTransform(), found);

  // The known field moves the phantom by 1.8 mm on average; the stage brings that below 1 mm (0.9 mm).
  EXPECT_LT(MeanRecoveryError(found), 1.0) << "before registration: " << before;

  EXPECT_EQ(method->GetNumberOfFoldedVoxels(), 0u);
  EXPECT_GT(method->GetMinimumJacobianDeterminant(), 0.0);
  EXPECT_LT(method->GetMinimumJacobianDeterminant(), 1.0);

  ASSERT_EQ(method->GetLevelRecords().size(), 2u);
  for (const auto & record : method->GetLevelRecords())
  {
    EXPECT_GT(record.iterations, 0u);
    EXPECT_LT(record.metricValue, 0.0); // the negated mutual information
  }

  // The inverse field undoes the forward one: T^-1(T(x)) = x within a small fraction of a voxel.
  const auto inverse = found->GetInverseTransform();
  ASSERT_TRUE(inverse);
  double      largest = 0.0;
  std::size_t count = 0;
  for (const auto & point : HeadPoints())
  {
    largest = std::max(largest, inverse->TransformPoint(found->TransformPoint(point)).EuclideanDistanceTo(point));
    ++count;
  }
  ASSERT_GT(count, 0u);
  EXPECT_LT(largest, 0.3);
}

TEST_F(SyNDeformableRegistrationMethodTest, RunsTheSameTwice)
{
  const auto first = MakeMethod();
  first->SetNumberOfIterations({ 5, 3 });
  first->Update();
  const auto second = MakeMethod();
  second->SetNumberOfIterations({ 5, 3 });
  second->Update();
  const FieldType * firstField = first->GetDisplacementFieldTransform()->GetDisplacementField();
  const FieldType * secondField = second->GetDisplacementFieldTransform()->GetDisplacementField();
  ASSERT_EQ(firstField->GetBufferedRegion(), secondField->GetBufferedRegion());
  const auto voxels = firstField->GetBufferedRegion().GetNumberOfPixels();
  for (itk::SizeValueType n = 0; n < voxels; ++n)
  {
    ASSERT_EQ(firstField->GetBufferPointer()[n], secondField->GetBufferPointer()[n]) << "voxel " << n;
  }
}

// The fixed image cut down to its middle 20^3 voxels, where the phantom fills it up to its faces, against
// the whole moving image. ITK's SyN holds its fields' outermost voxels at zero: on the fixed frame itself
// (no margin) the mapping is pinned along the faces, where the known field is not zero; the widened frame
// lets it follow the field there.
TEST_F(SyNDeformableRegistrationMethodTest, FollowsTheFieldUpToTheFacesOfTheFixedImage)
{
  auto cropper = itk::RegionOfInterestImageFilter<ImageType, ImageType>::New();
  cropper->SetInput(s_Fixed);
  cropper->SetRegionOfInterest(ImageType::RegionType({ { 6, 6, 6 } }, { { 20, 20, 20 } }));
  cropper->Update();
  const ImageType::Pointer cropped = cropper->GetOutput();

  // The cropped image's outermost voxels, where the recovery error is measured.
  std::vector<ImageType::PointType> facePoints;
  const auto &                      size = cropped->GetLargestPossibleRegion().GetSize();
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(cropped, cropped->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    bool         onFace = false;
    for (unsigned int d = 0; d < 3; ++d)
    {
      onFace = onFace || index[d] == 0 || index[d] + 1 == static_cast<itk::IndexValueType>(size[d]);
    }
    if (onFace)
    {
      ImageType::PointType point;
      cropped->TransformIndexToPhysicalPoint(index, point);
      facePoints.push_back(point);
    }
  }
  const auto faceError = [&facePoints](const itk::Transform<double, 3, 3> * found)
  { return regtool_test::MeanSmoothFieldRecoveryError(*found, facePoints); };

  double errors[2];
  for (const double margin : { 0.0, 10.0 })
  {
    auto method = MakeMethod();
    method->SetFixedImage(cropped);
    method->SetFieldMargin(margin);
    method->Update();
    EXPECT_EQ(method->GetNumberOfFoldedVoxels(), 0u);
    errors[margin > 0.0 ? 1 : 0] = faceError(method->GetDisplacementFieldTransform());
  }
  // Pinned on the faces without the margin (1.74 mm, as unregistered); followed some way with it (1.36 mm).
  auto         identity = itk::IdentityTransform<double, 3>::New();
  const double unregistered = faceError(identity);
  EXPECT_GT(unregistered, 1.0);
  EXPECT_NEAR(errors[0], unregistered, 0.05 * unregistered);
  EXPECT_LT(errors[1], 0.85 * errors[0]) << "no margin " << errors[0];
}

// Each mask is handed to the metric: one that holds every voxel changes nothing, one that holds none leaves
// the metric without a point, which fails the run.
class SyNDeformableRegistrationMaskTest
  : public SyNDeformableRegistrationMethodTest
  , public ::testing::WithParamInterface<bool>
{
protected:
  static void
  SetMask(MethodType * method, bool fixed, unsigned char value)
  {
    if (fixed)
    {
      method->SetFixedImageMask(regtool_test::MakeUniformMask(s_Fixed, value));
    }
    else
    {
      method->SetMovingImageMask(regtool_test::MakeUniformMask(s_Moving, value));
    }
  }
};

TEST_P(SyNDeformableRegistrationMaskTest, IsHonouredByTheMetric)
{
  const bool fixed = GetParam();
  const auto plain = MakeMethod();
  plain->SetNumberOfIterations({ 4, 2 });
  plain->Update();

  const auto full = MakeMethod();
  full->SetNumberOfIterations({ 4, 2 });
  SetMask(full, fixed, 1);
  ASSERT_NE(fixed ? full->GetFixedImageMask() : full->GetMovingImageMask(), nullptr);
  full->Update();
  EXPECT_NEAR(full->GetLevelRecords().back().metricValue, plain->GetLevelRecords().back().metricValue, 1e-9);

  const auto empty = MakeMethod();
  empty->SetNumberOfIterations({ 4, 2 });
  SetMask(empty, fixed, 0);
  const auto failure = regtool_test::UpdateExpectingFailure(empty);
  EXPECT_TRUE(failure.thrown);
  EXPECT_EQ(failure.description, "Error in SyNDeformableRegistrationMethod<TImage>::GenerateData()");
  EXPECT_EQ(empty->GetDisplacementFieldTransform(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FixedAndMoving, SyNDeformableRegistrationMaskTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> & info) { return info.param ? "Fixed" : "Moving"; });

TEST(SyNDeformableRegistrationMethod, IsFoundByNameInTheFactoryAndPrintsItsSettings)
{
  using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
  auto factory = FactoryType::New();
  auto method = MethodType::New();
  factory->AddRegistrationMethod(3, method.GetPointer());
  EXPECT_EQ(factory->FindMethodByName("Deformable SyN"), method.GetPointer());

  std::ostringstream printed;
  method->Print(printed);
  for (const char * line :
       { "NumberOfLevels: 4", "NumberOfIterations: 60 40 30 20", "FinestSpacing: 3", "LearningRate: 0.15",
         "GaussianSmoothingVarianceForTheUpdateField: 6", "GaussianSmoothingVarianceForTheTotalField: 0.25",
         "NumberOfHistogramBins: 32", "ConvergenceWindowSize: 10", "FieldMargin: 0", "NumberOfFoldedVoxels: 0" })
  {
    EXPECT_NE(printed.str().find(line), std::string::npos) << line;
  }
  EXPECT_THROW(method->SetNumberOfIterations({}), itk::ExceptionObject);
}

TEST(SyNDeformableRegistrationMethod, ShrinksEachAxisTowardsTheLevelsVoxelSize)
{
  // 2 x 2 x 3 mm voxels, 128 x 128 x 62: levels of 24, 12, 6 and 3 mm, no axis below 8 voxels.
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { 128, 128, 62 } });
  ImageType::SpacingType spacing;
  spacing[0] = 2.0;
  spacing[1] = 2.0;
  spacing[2] = 3.0;
  image->SetSpacing(spacing);
  auto method = MethodType::New();
  EXPECT_TRUE(method->ComputeShrinkFactors().empty());
  method->SetFixedImage(image);
  const auto         factors = method->ComputeShrinkFactors();
  const unsigned int expected[4][3] = { { 12, 12, 7 }, { 6, 6, 4 }, { 3, 3, 2 }, { 2, 2, 1 } };
  ASSERT_EQ(factors.size(), 4u);
  for (unsigned int level = 0; level < 4; ++level)
  {
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      EXPECT_EQ(factors[level][axis], expected[level][axis]) << "level " << level << " axis " << axis;
    }
  }
}
} // namespace
