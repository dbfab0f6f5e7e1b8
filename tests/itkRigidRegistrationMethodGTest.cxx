/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkRigidRegistrationMethod.h"

#include "regtoolTestSupport.h"

#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImage.h"
#include "itkMultiThreaderBase.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::RigidRegistrationMethod<ImageType>;
using EulerType = itk::Euler3DTransform<double>;

constexpr double degree = 3.14159265358979323846 / 180.0;

/** A grid of side^3 voxels of 1 mm. */
ImageType::Pointer
MakeGrid(ImageType::SizeValueType side, double originComponent)
{
  return regtool_test::MakeCubeGrid(side, 1.0, originComponent);
}

// Two 40^3 views (spacing 1 mm) of one smooth phantom that extends 8 mm beyond them on every side,
// so that the misaligned view has no empty border. moving(y) = phantom(misalignment(y)), hence the
// ideal registration, which maps fixed points onto moving points, is the inverse misalignment.
class RigidRegistrationMethodTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
    const auto source =
      regtool_test::MakeDetailedPhantom({ { 56, 56, 56 } }, ImageType::SpacingType(1.0), ImageType::PointType(-8.0));
    const auto grid = MakeGrid(40, 0.0);

    s_Misalignment = EulerType::New();
    s_Misalignment->SetCenter(ImageType::PointType(19.5));
    s_Misalignment->SetRotation(3.0 * degree, -2.0 * degree, 4.0 * degree);
    EulerType::OutputVectorType translation;
    translation[0] = 2.0;
    translation[1] = -1.5;
    translation[2] = 1.0;
    s_Misalignment->SetTranslation(translation);
    s_Ideal = EulerType::New();
    s_Misalignment->GetInverse(s_Ideal);

    s_FixedImage = regtool_test::ResampleImage(source, itk::IdentityTransform<double, 3>::New(), grid);
    s_MovingImage = regtool_test::ResampleImage(source, s_Misalignment, grid);
  }

  static void
  TearDownTestSuite()
  {
    s_FixedImage = nullptr;
    s_MovingImage = nullptr;
    s_Misalignment = nullptr;
    s_Ideal = nullptr;
  }

  static ImageType::Pointer s_FixedImage;
  static ImageType::Pointer s_MovingImage;
  static EulerType::Pointer s_Misalignment;
  static EulerType::Pointer s_Ideal;
};

ImageType::Pointer RigidRegistrationMethodTest::s_FixedImage;
ImageType::Pointer RigidRegistrationMethodTest::s_MovingImage;
EulerType::Pointer RigidRegistrationMethodTest::s_Misalignment;
EulerType::Pointer RigidRegistrationMethodTest::s_Ideal;

// The seven lines a run prints for the parameters it found.
std::vector<std::string>
ExpectedReport(const EulerType::ParametersType & p)
{
  const char *             labels[] = { " RotationAbout X  = ", " RotationAbout Y  = ", " RotationAbout Z  = ",
                                        " Translation X    = ", " Translation Y    = ", " Translation Z    = " };
  std::vector<std::string> lines{ "Launching registration ... " };
  for (unsigned int i = 0; i < 6; ++i)
  {
    std::ostringstream line;
    line << labels[i] << p[i];
    lines.push_back(line.str());
  }
  return lines;
}
} // namespace

TEST_F(RigidRegistrationMethodTest, RecoversAKnownRigidMisalignment)
{
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  method->Initialize();
  std::vector<float> progress;
  method->AddObserver(itk::ProgressEvent(),
                      [&](const itk::EventObject &) { progress.push_back(method->GetProgress()); });

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  method->Update();
  const std::string standardOutput = testing::internal::GetCapturedStdout();
  const std::string standardError = testing::internal::GetCapturedStderr();

  const auto * found = dynamic_cast<const EulerType *>(method->GetTransform());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(regtool_test::SplitLines(standardOutput), ExpectedReport(found->GetParameters()));
  EXPECT_EQ(standardError, "");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0f);
  EXPECT_EQ(progress.back(), 1.0f);

  // Before registration the mappings are 3.1 mm apart on average, 4.8 mm at most. Powell stops once
  // a sweep improves the metric by less than 10 per cent and its line searches stop at 0.01, and the
  // metric draws its samples with an unfixed seed: over 200 runs the error stayed below 0.31 mm on
  // average and 0.71 mm at the worst voxel. Half a voxel on average and 1.2 voxels at the worst
  // leave room for other samples while still failing a search that stopped short or went astray.
  const auto before = regtool_test::MeasureMappingDistance(EulerType::New(), s_Ideal, s_FixedImage);
  const auto after = regtool_test::MeasureMappingDistance(found, s_Ideal, s_FixedImage);
  std::cout << "Rigid: before mean " << before.mean << " max " << before.maximum << " mm; after mean " << after.mean
            << " max " << after.maximum << " mm" << std::endl;
  EXPECT_LT(after.mean, 0.5);
  EXPECT_LT(after.maximum, 1.2);
}

TEST_F(RigidRegistrationMethodTest, SecondRunChangesTheSameTransformInPlace)
{
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  testing::internal::CaptureStdout();
  method->Initialize();
  method->Update();
  const itk::Transform<double, 3, 3> * first = method->GetTransform();

  // Initialize releases the result, so the next update runs again, starting from the rotation found.
  method->Initialize();
  EXPECT_EQ(method->GetTransform(), nullptr);
  method->Update();
  const std::string standardOutput = testing::internal::GetCapturedStdout();

  EXPECT_EQ(method->GetTransform(), first);
  EXPECT_EQ(regtool_test::SplitLines(standardOutput).size(), 14u);
  const auto after = regtool_test::MeasureMappingDistance(method->GetTransform(), s_Ideal, s_FixedImage);
  EXPECT_LT(after.mean, 0.5);
  EXPECT_LT(after.maximum, 1.2);
}

TEST_F(RigidRegistrationMethodTest, FailingRegistrationReportsAndThrowsItsOwnError)
{
  // A 4^3 moving image: nearly every sample of the fixed image maps outside it and the metric refuses.
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(regtool_test::MakePhantom({ { 4, 4, 4 } }, ImageType::SpacingType(1.0)));
  method->Initialize();
  std::vector<float> progress;
  method->AddObserver(itk::ProgressEvent(),
                      [&](const itk::EventObject &) { progress.push_back(method->GetProgress()); });

  const auto failed = regtool_test::UpdateExpectingFailure(method);

  ASSERT_TRUE(failed.thrown);
  EXPECT_EQ(failed.description, "Error in RigidRegistrationMethod<TImage>::GenerateData()");
  EXPECT_EQ(failed.location, "Unknown");
  EXPECT_EQ(failed.file, "VuvaviduvezuVivIz/itkRigidRegistrationMethod.hxx");
  EXPECT_EQ(failed.standardOutput, "Launching registration ... \n");
  // One print-out of the caught exception, followed by an empty line.
  const auto firstBlock = failed.standardError.find("itk::ExceptionObject");
  EXPECT_NE(firstBlock, std::string::npos) << failed.standardError;
  EXPECT_EQ(failed.standardError.find("itk::ExceptionObject", firstBlock + 1), std::string::npos)
    << failed.standardError;
  EXPECT_EQ(failed.standardError.substr(failed.standardError.size() - 2), "\n\n");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(method->GetTransform(), nullptr);
}

TEST(RigidRegistrationMethod, InitializeReportsTheFixedImageFirst)
{
  auto       method = MethodType::New();
  const auto error = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_EQ(std::string(error.GetDescription()), regtool_test::ErrorText(method, "FixedImage is not present"));
}

TEST(RigidRegistrationMethod, NewMethodKeepsTheBaseNameAndPrintOut)
{
  auto method = MethodType::New();
  EXPECT_STREQ(method->GetNameOfClass(), "RigidRegistrationMethod");
  EXPECT_STREQ(method->GetMethodName(), "MethodSuperClass");
  EXPECT_STREQ(method->CreateAnother()->GetNameOfClass(), "RigidRegistrationMethod");
  std::ostringstream printed;
  method->Print(printed);
  const std::string text = printed.str();
  EXPECT_NE(text.find("\n  Initial Transform Parameters: [0]\n  Last    Transform Parameters: [0]\n"),
            std::string::npos)
    << text;
}
