/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkBSplineDeformableRegistrationMethod.h"

#include "itkImageRerozodarazaRudivuz.h"
#include "regtoolTestSupport.h"

#include "itkDisplacementFieldTransform.h"
#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::BSplineDeformableRegistrationMethod<ImageType>;
using WarpType = itk::DisplacementFieldTransform<double, 3>;
using WarpFieldType = WarpType::DisplacementFieldType;
using FieldType = MethodType::FieldType;

// The blobs and the same image warped by the known smooth field:
// moving(y) = fixed(y + d(y)). The method, which maps fixed points onto moving points, should find the
// inverse of y -> y + d(y).
class BSplineDeformableRegistrationMethodTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
    s_Fixed = regtool_test::MakeBlobs({ { 48, 48, 48 } }, ImageType::SpacingType(2.0));
    auto warp = WarpType::New();
    warp->SetDisplacementField(regtool_test::SampleKnownSmoothField(s_Fixed));
    s_Moving = regtool_test::ResampleImage(s_Fixed, warp, s_Fixed);
  }

  static void
  TearDownTestSuite()
  {
    s_Fixed = nullptr;
    s_Moving = nullptr;
  }

  /** The method on the pair: two levels, meshes of 40 and 20 mm, the images at their own voxel size. */
  static MethodType::Pointer
  MakeMethod(unsigned int iterations)
  {
    auto method = MethodType::New();
    method->SetFixedImage(s_Fixed);
    method->SetMovingImage(s_Moving);
    method->SetNumberOfLevels(2);
    method->SetGridSpacing(20.0);
    method->SetImageSpacing(2.0);
    method->SetNumberOfIterations({ iterations });
    method->SetNumberOfSpatialSamples({ 30000 });
    method->SetNumberOfSamplesPerIteration({ 2000 });
    return method;
  }

  /** Mean distance, over the phantom's voxels brighter than a tenth of its peak, between x and the point
   * that the found mapping followed by the known warp gives: 0 for a perfect recovery. */
  static double
  MeanRecoveryError(const itk::Transform<double, 3, 3> * found)
  {
    return regtool_test::MeanSmoothFieldRecoveryError(*found, HeadPoints());
  }

  static std::vector<ImageType::PointType>
  HeadPoints()
  {
    return regtool_test::PointsNotBelow(s_Fixed, 0.1f * 255.0f);
  }

  static ImageType::Pointer s_Fixed;
  static ImageType::Pointer s_Moving;
};

ImageType::Pointer BSplineDeformableRegistrationMethodTest::s_Fixed;
ImageType::Pointer BSplineDeformableRegistrationMethodTest::s_Moving;

TEST_F(BSplineDeformableRegistrationMethodTest, RecoversAKnownSmoothFieldWithoutFoldingAndWithItsInverse)
{
  auto         identity = itk::IdentityTransform<double, 3>::New();
  const double before = MeanRecoveryError(identity);
  ASSERT_GT(before, 1.0);

  const auto method = MakeMethod(150);
  method->ComputeInverseOn();
  method->Update();
  const auto * found = method->GetFieldTransform();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(method->GetTransform(), found);
  ASSERT_NE(method->GetBSplineTransform(), nullptr);

  // The known field moves the blobs by 1.8 mm on average; the stage brings that to about 0.5 mm, what a
  // 20 mm mesh makes of a 60 mm wave.
  const double after = MeanRecoveryError(found);
  EXPECT_LT(after, 0.35 * before) << "before registration: " << before;
  // The sampled field maps as the spline does, to within the field's linear interpolation.
  EXPECT_NEAR(MeanRecoveryError(method->GetBSplineTransform()), after, 0.02);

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
  double     sum = 0.0;
  double     largest = 0.0;
  const auto points = HeadPoints();
  for (const auto & point : points)
  {
    const double distance = inverse->TransformPoint(found->TransformPoint(point)).EuclideanDistanceTo(point);
    sum += distance;
    largest = std::max(largest, distance);
  }
  ASSERT_GT(points.size(), 1000u);
  EXPECT_LT(sum / static_cast<double>(points.size()), 0.05);
  EXPECT_LT(largest, 0.5);
}

TEST_F(BSplineDeformableRegistrationMethodTest, RunsTheSameTwiceAndCarriesNoInverseUnlessAsked)
{
  const auto first = MakeMethod(20);
  first->Update();
  const auto second = MakeMethod(20);
  second->Update();
  EXPECT_FALSE(first->GetFieldTransform()->GetInverseTransform());
  const FieldType * firstField = first->GetFieldTransform()->GetParametersAsVectorField();
  const FieldType * secondField = second->GetFieldTransform()->GetParametersAsVectorField();
  ASSERT_EQ(firstField->GetBufferedRegion(), s_Fixed->GetLargestPossibleRegion());
  ASSERT_EQ(firstField->GetBufferedRegion(), secondField->GetBufferedRegion());
  const auto voxels = firstField->GetBufferedRegion().GetNumberOfPixels();
  EXPECT_EQ(
    std::memcmp(firstField->GetBufferPointer(), secondField->GetBufferPointer(), voxels * sizeof(FieldType::PixelType)),
    0);
  EXPECT_EQ(first->GetBSplineTransform()->GetParameters(), second->GetBSplineTransform()->GetParameters());
}

// Each mask is handed to the metric: one that holds every voxel changes nothing, one that holds none leaves
// the metric without a point, which fails the run.
class BSplineDeformableRegistrationMaskTest
  : public BSplineDeformableRegistrationMethodTest
  , public ::testing::WithParamInterface<bool>
{
};

TEST_P(BSplineDeformableRegistrationMaskTest, IsHonouredByTheMetric)
{
  const bool fixed = GetParam();
  const auto setMask = [fixed](MethodType * method, unsigned char value)
  {
    if (fixed)
    {
      method->SetFixedImageMask(regtool_test::MakeUniformMask(s_Fixed, value));
    }
    else
    {
      method->SetMovingImageMask(regtool_test::MakeUniformMask(s_Moving, value));
    }
  };
  // A small pool: without a point inside the mask, ITK's sampling tries a thousand times the pool's size.
  const auto makeMethod = []()
  {
    auto method = MakeMethod(5);
    method->SetNumberOfSpatialSamples({ 3000 });
    return method;
  };
  const auto plain = makeMethod();
  plain->Update();

  const auto full = makeMethod();
  setMask(full, 1);
  full->Update();
  EXPECT_EQ(full->GetBSplineTransform()->GetParameters(), plain->GetBSplineTransform()->GetParameters());

  const auto empty = makeMethod();
  setMask(empty, 0);
  const auto failure = regtool_test::UpdateExpectingFailure(empty);
  EXPECT_TRUE(failure.thrown);
  EXPECT_EQ(failure.description, "Error in BSplineDeformableRegistrationMethod<TImage>::GenerateData()");
  EXPECT_EQ(empty->GetFieldTransform(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(FixedAndMoving, BSplineDeformableRegistrationMaskTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> & info) { return info.param ? "Fixed" : "Moving"; });

// The field is the spline evaluated axis by axis over the fixed grid; at every voxel it must be what the spline
// maps that voxel's centre to, on an oblique grid of unequal voxel sides too, whose outermost centres the
// transform's own rounding must not put outside its domain.
TEST(BSplineDeformableRegistrationMethod, SamplesTheSplineAtEveryVoxelOfTheFixedGrid)
{
  itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  auto tilt = itk::Euler3DTransform<double>::New();
  tilt->SetRotation(0.15, -0.1, 0.2);
  ImageType::SpacingType unequal;
  unequal[0] = 2.0;
  unequal[1] = 2.5;
  unequal[2] = 3.0;
  const struct
  {
    const char *             grid;
    ImageType::SpacingType   spacing;
    ImageType::PointType     origin;
    ImageType::DirectionType direction;
  } cases[] = {
    { "axis-aligned", ImageType::SpacingType(2.0), ImageType::PointType(0.0), ImageType::DirectionType::GetIdentity() },
    { "oblique", unequal, regtool_test::Point(-30.0, 12.5, 4.0), tilt->GetMatrix() },
  };
  for (const auto & entry : cases)
  {
    auto fixed = regtool_test::MakeBlobs({ { 32, 28, 24 } }, entry.spacing);
    fixed->SetOrigin(entry.origin);
    fixed->SetDirection(entry.direction);
    auto warp = WarpType::New();
    warp->SetDisplacementField(regtool_test::SampleKnownSmoothField(fixed));
    auto moving = regtool_test::ResampleImage(fixed, warp, fixed);

    auto method = MethodType::New();
    method->SetFixedImage(fixed);
    method->SetMovingImage(moving);
    method->SetNumberOfLevels(1);
    method->SetGridSpacing(15.0);
    method->SetImageSpacing(entry.spacing[2]);
    method->SetNumberOfIterations({ 60 });
    method->SetNumberOfSpatialSamples({ 8000 });
    method->SetNumberOfSamplesPerIteration({ 2000 });
    method->Update();
    const auto * spline = method->GetBSplineTransform();
    EXPECT_LT(spline->GetTransformDomainOrigin().EuclideanDistanceTo(fixed->GetOrigin()), 1e-4) << entry.grid;

    const FieldType * field = method->GetFieldTransform()->GetParametersAsVectorField();
    ASSERT_EQ(field->GetBufferedRegion(), fixed->GetLargestPossibleRegion()) << entry.grid;
    double largestDisplacement = 0.0;
    double largestDifference = 0.0;
    for (itk::ImageRegionConstIteratorWithIndex<FieldType> it(field, field->GetBufferedRegion()); !it.IsAtEnd(); ++it)
    {
      ImageType::PointType centre;
      fixed->TransformIndexToPhysicalPoint(it.GetIndex(), centre);
      const auto expected = spline->TransformPoint(centre) - centre;
      for (unsigned int d = 0; d < 3; ++d)
      {
        largestDifference = std::max(largestDifference, std::abs(it.Get()[d] - expected[d]));
        largestDisplacement = std::max(largestDisplacement, std::abs(expected[d]));
      }
    }
    // ITK's filter evaluates the grid's last planes a thousandth of a voxel inside the spline's domain.
    EXPECT_GT(largestDisplacement, 0.5) << entry.grid;
    EXPECT_LT(largestDifference, 1e-3) << entry.grid;
  }
}

TEST(BSplineDeformableRegistrationMethod, IsFoundByNameInTheFactoryAndPrintsItsSettings)
{
  using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
  auto factory = FactoryType::New();
  auto method = MethodType::New();
  factory->AddRegistrationMethod(3, method.GetPointer());
  EXPECT_EQ(factory->FindMethodByName("Deformable B-spline"), method.GetPointer());

  std::ostringstream printed;
  method->Print(printed);
  for (const char * line :
       { "NumberOfLevels: 3", "GridSpacing: 15", "ImageSpacing: 1", "NumberOfIterations: 50 300 500",
         "NumberOfSpatialSamples: 200000", "NumberOfSamplesPerIteration: 2048 2048 6144", "FaceMargin: 5",
         "NumberOfHistogramBins: 32", "FirstStep: 1.2", "StepDecayOffset: 50", "StepDecayPower: 0.602",
         "ConvergenceWindowSize: 200", "ComputeInverse: Off", "NumberOfFoldedVoxels: 0" })
  {
    EXPECT_NE(printed.str().find(line), std::string::npos) << line;
  }
  EXPECT_THROW(method->SetNumberOfIterations({}), itk::ExceptionObject);
  EXPECT_THROW(method->SetNumberOfSpatialSamples({}), itk::ExceptionObject);
  EXPECT_THROW(method->SetNumberOfSamplesPerIteration({}), itk::ExceptionObject);
  EXPECT_THROW(method->SetNumberOfSamplesPerIteration({ 2048, 0 }), itk::ExceptionObject);
}

TEST(BSplineDeformableRegistrationMethod, ShrinksEachAxisTowardsTheLevelsVoxelSize)
{
  // 1 mm voxels, 181 x 217 x 181: levels of 4, 2 and 1 mm, no axis below 16 voxels.
  auto image = ImageType::New();
  image->SetRegions(ImageType::SizeType{ { 181, 217, 40 } });
  image->SetSpacing(ImageType::SpacingType(1.0));
  auto method = MethodType::New();
  EXPECT_TRUE(method->ComputeShrinkFactors().empty());
  method->SetFixedImage(image);
  const auto         factors = method->ComputeShrinkFactors();
  const unsigned int expected[3][3] = { { 4, 4, 2 }, { 2, 2, 2 }, { 1, 1, 1 } };
  ASSERT_EQ(factors.size(), 3u);
  for (unsigned int level = 0; level < 3; ++level)
  {
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      EXPECT_EQ(factors[level][axis], expected[level][axis]) << "level " << level << " axis " << axis;
    }
  }
}
} // namespace
