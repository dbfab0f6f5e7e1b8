/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkRegistrationMethod.h"

#include "regtoolTestSupport.h"

#include "itkEuler3DTransform.h"
#include "itkImage.h"
#include "itkTransformFileReader.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::RegistrationMethod<ImageType>;
using ScheduleType = MethodType::ScheduleType;

// The schedule reads only size and spacing, so these images are never allocated.
ImageType::Pointer
MakeGeometry(const ImageType::SizeType & size, const ImageType::SpacingType & spacing)
{
  // SetRegions() also sets the buffered region although no memory stands behind it. An image from
  // here may be asked for its geometry, but reading a pixel would go through a null buffer.
  auto image = ImageType::New();
  image->SetRegions(size);
  image->SetSpacing(spacing);
  return image;
}

ImageType::SpacingType
MakeSpacing(double x, double y, double z)
{
  ImageType::SpacingType spacing;
  spacing[0] = x;
  spacing[1] = y;
  spacing[2] = z;
  return spacing;
}

// One row of the schedule table: the geometry of the fixed image, the two limits handed to
// GetOptimumSchedule(), and the schedule that must come back.
struct ScheduleCase
{
  const char *                           name;
  ImageType::SizeType                    size;
  // A plain array, so that the table can be written with nested braces; the test turns it into
  // ITK's spacing type through MakeSpacing().
  double                                 spacing[3];
  // The voxel count that a shrunk axis may not fall below. With size 256 and a limit of 8, a
  // factor of 32 leaves 8 voxels and is kept, while 64 would leave 4 and ends the levels.
  unsigned int                           minimumSize;
  unsigned int                           maximumNumberOfLevels;
  // One inner vector per level with one shrink factor per axis, coarsest level first. The last one
  // is (1, 1, 1) in each table row, so full resolution is kept even where the image is already
  // smaller than the limit.
  std::vector<std::vector<unsigned int>> expectedRows;
};

// GoogleTest finds this overload through the type's namespace and uses it when it prints a
// parameter. Without it a failure would show the raw bytes of the struct.
void
PrintTo(const ScheduleCase & c, std::ostream * os)
{
  *os << c.name;
}

// Rows and the bug each one exposes:
// Anisotropic*: the fine axes must shrink first, and the level cap must drop the coarsest rows;
// Isotropic: all axes halve together; MixedSpacing: offsets rounded per axis (2 for 0.5 vs 3, 0 for
// 3 vs 3); FirstAxisCoarse: axes not mixed up; SpacingRatioThree: log2(3) = 1.58 rounds to 2, not
// truncated to 1; HalfwayRoundsToEven: 20 / 8 = 2.5 rounds to 2 (< 3 ends the levels), not to 3;
// TinyImage and SingleVoxelAxis: the first halving already falls below the limit, (1, 1, 1) stays.
// clang-format off
const ScheduleCase scheduleCases[] = {
  { "AnisotropicThreeLevels", { { 256, 256, 64 } },  { 1.0, 1.0, 4.0 }, 8, 3,
    { { 4, 4, 1 }, { 2, 2, 1 }, { 1, 1, 1 } } },
  { "AnisotropicAllLevels",   { { 256, 256, 64 } },  { 1.0, 1.0, 4.0 }, 8, 10,
    { { 32, 32, 8 }, { 16, 16, 4 }, { 8, 8, 2 }, { 4, 4, 1 }, { 2, 2, 1 }, { 1, 1, 1 } } },
  { "Isotropic",              { { 100, 100, 100 } }, { 1.0, 1.0, 1.0 }, 8, 3,
    { { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 1 } } },
  { "MixedSpacing",           { { 512, 512, 40 } },  { 0.5, 0.5, 3.0 }, 8, 10,
    { { 32, 32, 4 }, { 16, 16, 2 }, { 8, 8, 1 }, { 4, 4, 1 }, { 2, 2, 1 }, { 1, 1, 1 } } },
  { "TinyImage",              { { 5, 5, 5 } },       { 1.0, 1.0, 1.0 }, 8, 3,
    { { 1, 1, 1 } } },
  { "FirstAxisCoarse",        { { 64, 256, 256 } },  { 4.0, 1.0, 1.0 }, 8, 3,
    { { 1, 4, 4 }, { 1, 2, 2 }, { 1, 1, 1 } } },
  { "SpacingRatioThree",      { { 128, 128, 128 } }, { 1.0, 1.0, 3.0 }, 8, 10,
    { { 16, 16, 4 }, { 8, 8, 2 }, { 4, 4, 1 }, { 2, 2, 1 }, { 1, 1, 1 } } },
  { "HalfwayRoundsToEven",    { { 20, 20, 20 } },    { 1.0, 1.0, 1.0 }, 3, 10,
    { { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 1 } } },
  { "SingleVoxelAxis",        { { 64, 64, 1 } },     { 1.0, 1.0, 1.0 }, 8, 3,
    { { 1, 1, 1 } } },
};
// clang-format on

class RegistrationMethodSchedule : public ::testing::TestWithParam<ScheduleCase>
{
};
} // namespace

// Runs one table row. With a cap of 3, AnisotropicThreeLevels must give the last three rows of
// AnisotropicAllLevels, which has the same image: the cap takes levels from the coarse end and
// does not start a new sequence.
TEST_P(RegistrationMethodSchedule, ComputesExpectedRows)
{
  const ScheduleCase & c = GetParam();
  auto                 method = MethodType::New();
  // Only the fixed image is set: the schedule has to come from its geometry alone, without a
  // moving image or a call of Initialize().
  method->SetFixedImage(MakeGeometry(c.size, MakeSpacing(c.spacing[0], c.spacing[1], c.spacing[2])));

  const ScheduleType schedule = method->GetOptimumSchedule(c.minimumSize, c.maximumNumberOfLevels);

  // The column count is checked on the matrix itself, since the comparison of rows below works on
  // the converted vectors.
  EXPECT_EQ(schedule.cols(), 3u);
  EXPECT_EQ(regtool_test::ScheduleRows(schedule), c.expectedRows);
}

// The row's name becomes part of the test's name. GoogleTest accepts letters, digits and
// underscores there and needs each name to be unique, which a new row must respect.
INSTANTIATE_TEST_SUITE_P(Table, RegistrationMethodSchedule, ::testing::ValuesIn(scheduleCases),
                         [](const auto & paramInfo) { return std::string(paramInfo.param.name); });

// Both cases are answered with an empty matrix and not with an exception, and they differ in
// shape: without a fixed image the result is 0 x 0, with an image but a cap of zero levels it is 0
// x 3.
TEST(RegistrationMethod, ScheduleIsEmptyWithoutFixedImageOrLevels)
{
  auto method = MethodType::New();
  // A moving image is present from the start, to show that it does not stand in for the missing
  // fixed image.
  method->SetMovingImage(MakeGeometry({ { 100, 100, 100 } }, MakeSpacing(1.0, 1.0, 1.0)));
  const ScheduleType withoutFixedImage = method->GetOptimumSchedule(8, 3);
  EXPECT_EQ(withoutFixedImage.rows(), 0u);
  EXPECT_EQ(withoutFixedImage.cols(), 0u);

  method->SetFixedImage(MakeGeometry({ { 100, 100, 100 } }, MakeSpacing(1.0, 1.0, 1.0)));
  const ScheduleType withoutLevels = method->GetOptimumSchedule(8, 0);
  EXPECT_EQ(withoutLevels.rows(), 0u);
  EXPECT_EQ(withoutLevels.cols(), 3u);
}

TEST(RegistrationMethod, ScheduleRefusesALimitOfZero)
{
  // Both would leave no level below the limit: the schedule would never end.
  auto method = MethodType::New();
  method->SetFixedImage(MakeGeometry({ { 100, 0, 100 } }, MakeSpacing(1.0, 1.0, 1.0)));
  // The text is searched for and not compared whole, because ITK puts the class name and the
  // object's address in front of the message.
  const auto emptyAxis = regtool_test::CatchItkError([&] { method->GetOptimumSchedule(8, 3); });
  EXPECT_NE(std::string(emptyAxis.GetDescription()).find("FixedImage has an empty axis"), std::string::npos)
    << emptyAxis.GetDescription();

  // The good image replaces the one with the empty axis, so that the minimum of 0 is the one
  // remaining reason to refuse.
  method->SetFixedImage(MakeGeometry({ { 100, 100, 100 } }, MakeSpacing(1.0, 1.0, 1.0)));
  const auto noMinimum = regtool_test::CatchItkError([&] { method->GetOptimumSchedule(0, 3); });
  EXPECT_NE(std::string(noMinimum.GetDescription()).find("minimumSize must be at least 1"), std::string::npos)
    << noMinimum.GetDescription();
}

// Initialize() checks the fixed image before the moving one and then drops the result of an
// earlier run. The steps build on one method object: no image, the fixed image only, then both.
TEST(RegistrationMethod, InitializeReportsTheMissingImageAndClearsTheResult)
{
  auto method = MethodType::New();
  const auto noImages = regtool_test::CatchItkError([&] { method->Initialize(); });
  // With both images missing, the message names the fixed one. The file name is the path recorded
  // where the exception is thrown, so the next check depends on how the build spells that path.
  EXPECT_EQ(std::string(noImages.GetDescription()), regtool_test::ErrorText(method, "FixedImage is not present"));
  EXPECT_EQ(std::string(noImages.GetFile()), "VuvaviduvezuVivIz/itkRegistrationMethod.hxx");

  method->SetFixedImage(MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0)));
  const auto noMoving = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(noMoving.GetDescription()).find("): MovingImage is not present"), std::string::npos)
    << noMoving.GetDescription();

  method->SetMovingImage(MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0)));
  // Gives Initialize() a result to release. Without it the first call would have nothing to
  // change, and the time check below could not tell the two calls apart.
  method->SetTransform(itk::Euler3DTransform<double>::New());
  const auto beforeFirst = method->GetMTime();
  method->Initialize();
  EXPECT_EQ(method->GetTransform(), nullptr);
  EXPECT_EQ(method->GetOutput(), nullptr);
  // ITK's modified time comes from a counter that only grows, so a greater value proves a call of
  // Modified() and an equal value proves that there was none.
  EXPECT_GT(method->GetMTime(), beforeFirst);

  const auto beforeSecond = method->GetMTime(); // nothing left to release
  method->Initialize();
  EXPECT_EQ(method->GetMTime(), beforeSecond);
}

// The fixed image must be pipeline input 0 and the moving image input 1, so that ITK's update
// mechanism sees changes in either. Setting the same pointer again must leave the modified time
// alone, or later updates would run without need.
TEST(RegistrationMethod, ImagesBecomePipelineInputsAndModifyOnlyOnChange)
{
  auto       method = MethodType::New();
  const auto fixedImage = MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0));
  const auto movingImage = MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0));
  method->SetFixedImage(fixedImage);
  method->SetMovingImage(movingImage);
  EXPECT_EQ(method->GetFixedImage(), fixedImage);
  EXPECT_EQ(method->GetMovingImage(), movingImage);
  const auto inputs = method->GetIndexedInputs();
  // An assertion and not an expectation: the two lines below index into the vector and would read
  // past its end if an input were missing.
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(inputs[0], fixedImage.GetPointer());
  EXPECT_EQ(inputs[1], movingImage.GetPointer());

  const auto before = method->GetMTime();
  method->SetFixedImage(fixedImage);
  method->SetMovingImage(movingImage);
  EXPECT_EQ(method->GetMTime(), before);
}

// With both images set and Initialize() passed, the base class's GenerateData() is what is left to
// throw. The check of the whole text makes sure that the error is this one and not a complaint
// about the inputs.
TEST(RegistrationMethod, BaseGenerateDataRefusesToRun)
{
  auto method = MethodType::New();
  method->SetFixedImage(regtool_test::MakePhantom({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0)));
  method->SetMovingImage(regtool_test::MakePhantom({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0)));
  method->Initialize();
  const auto error = regtool_test::CatchItkError([&] { method->Update(); });
  EXPECT_EQ(std::string(error.GetDescription()), regtool_test::ErrorText(method, "subclass should overwrite this method !"));
}

// The two setters differ on purpose in this test: setting equal initial parameters still marks the
// method as modified, setting equal last parameters does not. Code that relies on a rerun after
// either call has to know which one it uses.
TEST(RegistrationMethod, InitialParametersAlwaysModifyLastParametersOnlyOnChange)
{
  auto                             method = MethodType::New();
  // One element of value 0 is the state of a new method; the print test further down shows it as
  // [0].
  const MethodType::ParametersType zero(1, 0.0);
  EXPECT_EQ(method->GetInitialTransformParameters(), zero);
  EXPECT_EQ(method->GetLastTransformParameters(), zero);

  auto before = method->GetMTime();
  method->SetInitialTransformParameters(zero);
  EXPECT_GT(method->GetMTime(), before);

  before = method->GetMTime();
  method->SetLastTransformParameters(zero);
  EXPECT_EQ(method->GetMTime(), before);

  MethodType::ParametersType three(3);
  three[0] = 1.0;
  three[1] = 2.0;
  three[2] = 3.0;
  // The new array also changes the length from 1 to 3. The time taken before the previous call
  // still serves for comparison, since that call has just been shown to leave it unchanged.
  method->SetLastTransformParameters(three);
  EXPECT_GT(method->GetMTime(), before);
  EXPECT_EQ(method->GetLastTransformParameters(), three);
  method->SetInitialTransformParameters(three);
  EXPECT_EQ(method->GetInitialTransformParameters(), three);
}

// Without a transform, writing is a silent no-op: no exception and no text in the file. With one,
// the file must be readable by ITK's own reader and give back the same class and parameters.
TEST(RegistrationMethod, WritesItsTransformOnlyWhenItHasOne)
{
  regtool_test::TemporaryDirectory directory;
  auto                             method = MethodType::New();
  const std::string                absent = directory.File("absent.tfm");
  EXPECT_NO_THROW(method->WriteTransform(absent.c_str()));
  EXPECT_EQ(regtool_test::ReadFile(absent), "");

  auto                                          transform = itk::Euler3DTransform<double>::New();
  itk::Euler3DTransform<double>::ParametersType parameters(6);
  for (unsigned int i = 0; i < 6; ++i)
  {
    // The values run from 0.1 to 0.6, three angles and then three translations. As they all
    // differ, a swapped or dropped parameter shows up after reading back.
    parameters[i] = 0.1 * (i + 1);
  }
  transform->SetParameters(parameters);
  method->SetTransform(transform);
  const std::string written = directory.File("written.tfm");
  method->WriteTransform(written.c_str());

  auto reader = itk::TransformFileReaderTemplate<double>::New();
  reader->SetFileName(written);
  reader->Update();
  // Stops the test here if the list is empty, because front() on an empty list is undefined.
  ASSERT_EQ(reader->GetTransformList()->size(), 1u);
  const auto & readBack = reader->GetTransformList()->front();
  EXPECT_STREQ(readBack->GetNameOfClass(), "Euler3DTransform");
  for (unsigned int i = 0; i < 6; ++i)
  {
    EXPECT_DOUBLE_EQ(readBack->GetParameters()[i], parameters[i]);
  }
}

// A new method prints its two parameter arrays and leaves out the transform and the images, which
// are still null. Once they are set they appear in front of the parameters.
TEST(RegistrationMethod, NewMethodIsNamedAndPrintsOnlyItsParameters)
{
  auto method = MethodType::New();
  EXPECT_STREQ(method->GetNameOfClass(), "RegistrationMethod");
  EXPECT_STREQ(method->GetMethodName(), "MethodSuperClass");
  EXPECT_STREQ(method->CreateAnother()->GetNameOfClass(), "RegistrationMethod");

  std::ostringstream fresh;
  method->Print(fresh);
  // The search text starts with a line break and two spaces, so it fixes the indentation, the
  // order of the two lines and that nothing stands between them.
  EXPECT_NE(fresh.str().find("\n  Initial Transform Parameters: [0]\n  Last    Transform Parameters: [0]\n"),
            std::string::npos)
    << fresh.str();
  EXPECT_EQ(fresh.str().find("  Transform: "), std::string::npos);
  EXPECT_EQ(fresh.str().find("Fixed Image: "), std::string::npos);
  EXPECT_EQ(fresh.str().find("Moving Image: "), std::string::npos);

  const auto fixedImage = MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0));
  const auto movingImage = MakeGeometry({ { 4, 4, 4 } }, MakeSpacing(1.0, 1.0, 1.0));
  const auto transform = itk::Euler3DTransform<double>::New();
  method->SetFixedImage(fixedImage);
  method->SetMovingImage(movingImage);
  method->SetTransform(transform);
  // One joined string is searched for, so a line in another order or an extra line in between
  // fails too. The addresses tie each line to the very object that was set.
  std::ostringstream expected;
  expected << "  Transform: " << transform.GetPointer() << "\n  Fixed Image: " << fixedImage.GetPointer()
           << "\n  Moving Image: " << movingImage.GetPointer() << "\n  Initial Transform Parameters: [0]\n";
  std::ostringstream full;
  method->Print(full);
  EXPECT_NE(full.str().find(expected.str()), std::string::npos) << full.str();
}
