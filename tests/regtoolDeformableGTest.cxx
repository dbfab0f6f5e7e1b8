/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
// regtool --deformable end to end: a small pair warped by a smooth field is registered by the program, and
// the files it writes are read back with ITK alone.
#include "regtoolTestSupport.h"

#include "itkCompositeTransform.h"
#include "itkDisplacementFieldTransform.h"
#include "itkImageRegionConstIteratorWithIndex.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkVectorLinearInterpolateImageFunction.h"
#include "itkWarpImageFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

using regtool_test::ImageType;
using regtool_test::PointsNotBelow;
using regtool_test::ProcessResult;
using regtool_test::ReadImage;
using regtool_test::ReadTransforms;
using regtool_test::RunRegtool;
using regtool_test::TemporaryDirectory;

namespace
{
using FieldType = itk::Image<itk::Vector<double, 3>, 3>;
using FieldTransformType = itk::DisplacementFieldTransform<double, 3>;
using CompositeTransformType = itk::CompositeTransform<double, 3>;
using FieldInterpolatorType = itk::VectorLinearInterpolateImageFunction<FieldType, double>;

// One run of regtool --deformable with every output on a 40^3 image of blobs of 2.5 mm voxels and its copy
// warped by a smooth field of up to 2.5 mm and shifted by 2 mm, both on one grid.
class RegtoolDeformableTest : public ::testing::Test
{
protected:
  // Runs once, before the first test of the suite. The tests then read the files left here and
  // change none of them, so they may run in any order or singly.
  static void
  SetUpTestSuite()
  {
    s_Directory = new TemporaryDirectory;
#if defined(__SANITIZE_ADDRESS__)
    // The stage's run (50, 300 and 500 iterations on 2,048, 2,048 and 6,144 points, some 15 s) takes ten to
    // twenty times as long under AddressSanitizer, past the tests' time limit; the stage's own tests run there.
    return;
#endif
    const auto fixed = regtool_test::MakeBlobs({ { 40, 40, 40 } }, ImageType::SpacingType(2.5));
    auto       warp = FieldTransformType::New();
    auto       field = FieldType::New();
    field->CopyInformation(fixed);
    // CopyInformation gives the field the fixed image's geometry but no pixels; the regions must
    // be set before Allocate, which sizes the buffer from them.
    field->SetRegions(fixed->GetLargestPossibleRegion());
    field->Allocate();
    // A wavelength of 60 mm, about 0.105 per mm, so a sine of 1.5 mm has a slope of at most 0.157.
    // Each component below varies along one other axis, which makes the Jacobian determinant 1
    // plus the product of the three slopes: it stays within 1 ± 0.004. The warp therefore folds
    // nowhere and has an inverse for the registration to find.
    constexpr double waveNumber = 2.0 * 3.14159265358979323846 / 60.0;
    for (itk::ImageRegionIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
    {
      ImageType::PointType point;
      field->TransformIndexToPhysicalPoint(it.GetIndex(), point);
      FieldType::PixelType displacement;
      // The 2.0 is the common shift along x, so this component runs from 0.5 to 3.5 mm, the other
      // two from -1.5 to 1.5 mm.
      displacement[0] = 2.0 + 1.5 * std::sin(waveNumber * point[1] + 0.3);
      displacement[1] = 1.5 * std::sin(waveNumber * point[2] + 1.1);
      displacement[2] = 1.5 * std::sin(waveNumber * point[0] + 2.0);
      it.Set(displacement);
    }
    warp->SetDisplacementField(field);
    regtool_test::WriteImage(fixed, File("fixed.mha"));
    // Resampling looks up fixed at x + d(x) for each moving voxel x. The mapping from fixed to
    // moving points that the program should find is thus the inverse of this warp, about -2 mm
    // along x, and not the warp itself.
    regtool_test::WriteImage(regtool_test::ResampleImage(fixed, warp, fixed), File("moving.mha"));
    // The exit status is checked in SetUp, so that a failed run is reported by each test. The name
    // is joined to -O because that option's value is optional: a bare -O picks a default name.
    s_Run = new ProcessResult(
      RunRegtool({ "-f", File("fixed.mha"), "-m", File("moving.mha"), "--deformable", "-o", File("registered.mha"),
                   "-t", File("linear.txt"), "-O" + File("field.mha"), "--output-composite=" + File("composite.h5"),
                   "--output-inverse-field=" + File("inverse.mha"), "-v" }));
  }

  static void
  TearDownTestSuite()
  {
    // Where the set-up returned early s_Run is still null, and deleting a null pointer does
    // nothing.
    delete s_Run;
    delete s_Directory;
  }

  // Static, so that the set-up of the suite can call it too; s_Directory must exist by then.
  static std::string
  File(const std::string & name)
  {
    return s_Directory->File(name);
  }

  void
  SetUp() override
  {
#if defined(__SANITIZE_ADDRESS__)
    // A skip in SetUp keeps the test's body from running, which would dereference the null s_Run.
    GTEST_SKIP() << "the deformable run takes longer than the time limit under AddressSanitizer";
#endif
    // A fatal failure here also keeps the body from running, so no test goes on to read files that
    // a failed run did not write.
    ASSERT_EQ(s_Run->exitStatus, 0) << s_Run->standardOutput << s_Run->standardError;
  }

  static TemporaryDirectory * s_Directory;
  static ProcessResult *      s_Run;
};

TemporaryDirectory * RegtoolDeformableTest::s_Directory = nullptr;
ProcessResult *      RegtoolDeformableTest::s_Run = nullptr;

TEST_F(RegtoolDeformableTest, ReportsLevelsAndFoldingAndKeepsTheLinearPartInTheTransformFile)
{
  EXPECT_NE(s_Run->standardOutput.find("\n  Deformable stage: on\n"), std::string::npos);
  const std::string & log = s_Run->standardError;
  for (const char * line :
       { "regtool: registering (deformable, B-spline)\n", "regtool:   level 1 of 3, shrink factors",
         "regtool:   level 1: ", "regtool:   level 3: ",
         "regtool:   folding check on the fixed grid: smallest Jacobian determinant ", ", 0 folded voxels\n",
         "linear.txt holds the linear part only; the whole mapping is in -O and --output-composite\n" })
  {
    // The fragments leave out measured values such as the determinant itself, and each is searched
    // for in the whole log, so their order is not checked.
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Every line of the log is regtool's own: no warning of ITK's on the way.
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  const auto transforms = ReadTransforms(File("linear.txt"));
  ASSERT_EQ(transforms.size(), 1u);
  // A single matrix-and-offset transform, not a composite: the file has no trace of the
  // displacement field.
  EXPECT_STREQ(transforms.front()->GetNameOfClass(), "MatrixOffsetTransformBase");
}

TEST_F(RegtoolDeformableTest, WarpingTheMovingImageThroughTheOutputFieldGivesTheOutputImage)
{
  const auto field = ReadImage<FieldType>(File("field.mha"));
  using WarperType = itk::WarpImageFilter<ImageType, ImageType, FieldType>;
  auto warper = WarperType::New();
  warper->SetInput(ReadImage<ImageType>(File("moving.mha")));
  warper->SetDisplacementField(field);
  // With the output on the field's own grid, each voxel p takes the moving image at p + field(p),
  // with no interpolation of the field.
  warper->SetOutputParametersFromImage(field);
  warper->Update();
  const auto registered = ReadImage<ImageType>(File("registered.mha"));
  // Fatal, because GetPixel in the loop does not check its index against the buffer.
  ASSERT_EQ(registered->GetLargestPossibleRegion(), warper->GetOutput()->GetLargestPossibleRegion());
  double largest = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<ImageType> it(registered, registered->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    largest = std::max(largest, std::abs(static_cast<double>(it.Get()) - warper->GetOutput()->GetPixel(it.GetIndex())));
  }
  EXPECT_LT(largest, 1e-3);
}

TEST_F(RegtoolDeformableTest, TheCompositeFileReadsBackAndMapsPointsAsTheField)
{
  const auto transforms = ReadTransforms(File("composite.h5"));
  ASSERT_EQ(transforms.size(), 1u);
  const auto * composite = dynamic_cast<const CompositeTransformType *>(transforms.front().GetPointer());
  ASSERT_NE(composite, nullptr) << transforms.front()->GetNameOfClass();
  ASSERT_EQ(composite->GetNumberOfTransforms(), 2u);
  EXPECT_STREQ(composite->GetNthTransformConstPointer(0)->GetNameOfClass(), "AffineTransform");
  // A composite applies its last transform first: a fixed point goes through the displacement
  // field, then through the affine transform.
  EXPECT_STREQ(composite->GetNthTransformConstPointer(1)->GetNameOfClass(), "DisplacementFieldTransform");

  const auto field = ReadImage<FieldType>(File("field.mha"));
  double     largest = 0.0;
  for (itk::ImageRegionConstIteratorWithIndex<FieldType> it(field, field->GetLargestPossibleRegion()); !it.IsAtEnd();
       ++it)
  {
    ImageType::PointType point;
    field->TransformIndexToPhysicalPoint(it.GetIndex(), point);
    // The field file holds the whole mapping as T(x) - x, linear part included, so adding the
    // voxel's vector to its point must give what the composite gives.
    largest = std::max(largest, composite->TransformPoint(point).EuclideanDistanceTo(point + it.Get()));
  }
  EXPECT_LT(largest, 1e-4);
}

TEST_F(RegtoolDeformableTest, TheInverseFieldComposedWithTheForwardFieldIsNearTheIdentity)
{
  const auto forward = ReadImage<FieldType>(File("field.mha"));
  const auto inverse = ReadImage<FieldType>(File("inverse.mha"));
  const auto moving = ReadImage<ImageType>(File("moving.mha"));
  EXPECT_EQ(inverse->GetLargestPossibleRegion(), moving->GetLargestPossibleRegion());
  EXPECT_EQ(inverse->GetOrigin(), moving->GetOrigin());
  // Mapped points fall between the voxels of the inverse field, hence the interpolation.
  auto inverseAt = FieldInterpolatorType::New();
  inverseAt->SetInputImage(inverse);

  double      sum = 0.0;
  double      largest = 0.0;
  std::size_t count = 0;
  // The head: the image's voxels brighter than a tenth of 255.
  for (const auto & point : PointsNotBelow(ReadImage<ImageType>(File("fixed.mha")), 0.1f * 255.0f))
  {
    FieldType::IndexType index;
    // The points are voxel centres of the fixed image, on whose grid the forward field lies, so
    // its vector is read directly.
    forward->TransformPhysicalPointToIndex(point, index);
    const ImageType::PointType mapped = point + forward->GetPixel(index);
    // A point carried off the inverse field's grid has no vector there to bring it back and is
    // left out.
    if (!inverseAt->IsInsideBuffer(mapped))
    {
      continue;
    }
    const auto back = inverseAt->Evaluate(mapped);
    double     distance = 0.0;
    for (unsigned int d = 0; d < 3; ++d)
    {
      // The way there and back along one axis: 10 mm moved by -2 lands at 8, and an inverse of 2.1
      // returns it to 10.1, which leaves 0.1 mm.
      distance += std::pow(mapped[d] + back[d] - point[d], 2);
    }
    distance = std::sqrt(distance);
    sum += distance;
    largest = std::max(largest, distance);
    ++count;
  }
  // Guards the division below, and keeps the bounds from being met by a handful of points.
  ASSERT_GT(count, 1000u);
  EXPECT_LT(sum / count, 0.05);
  // A fifth of a voxel at the worst point, against a fiftieth on average.
  EXPECT_LT(largest, 0.5);
}

struct RefusalCase
{
  // Becomes the end of the test's name, so it must be unique and made of letters and digits.
  const char *             name;
  std::vector<std::string> arguments;
  // The text between the "regtool: " prefix and the final newline, compared in full.
  const char *             message;
};

class RegtoolDeformableRefusalTest : public ::testing::TestWithParam<RefusalCase>
{
};

TEST_P(RegtoolDeformableRefusalTest, EndsWithStatusOneAndNamesTheOption)
{
  // The directory stays empty: fixed.mha and moving.mha do not exist, so the expected message
  // shows that the options are refused before any image is read.
  TemporaryDirectory       directory;
  std::vector<std::string> arguments{ "-f", "fixed.mha", "-m", "moving.mha" };
  arguments.insert(arguments.end(), GetParam().arguments.begin(), GetParam().arguments.end());
  const ProcessResult result = RunRegtool(arguments, directory.Path());
  EXPECT_EQ(result.exitStatus, 1);
  // Nothing on standard output, so the refusal also precedes the listing of the arguments.
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, std::string("regtool: ") + GetParam().message + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
  Cases, RegtoolDeformableRefusalTest,
  ::testing::Values(
    RefusalCase{ "CompositeNotHdf5", { "--deformable", "--output-composite=out.txt" },
                 "--output-composite=out.txt: the composite transform is written as HDF5, so its name must end in .h5 or .hdf5" },
    RefusalCase{ "CompositeWithoutName", { "--output-composite=" },
                 "--output-composite=: the composite transform is written as HDF5, so its name must end in .h5 or .hdf5" },
    RefusalCase{ "InverseOfAnInitialField", { "-b", "field.mha", "--deformable", "--output-inverse-field=inverse.mha" },
                 "--output-inverse-field=inverse.mha: the initial displacement field (-b) has no inverse, so the mapping has none to write" }),
  [](const ::testing::TestParamInfo<RefusalCase> & info) { return std::string(info.param.name); });
// clang-format on
} // namespace
