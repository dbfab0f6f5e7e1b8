/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkAffineRegistrationMethod.h"

#include "itkAffineRegistrationInterfaceCommand.h"
#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImage.h"
#include "itkMultiResolutionImageRegistrationMethod.h"
#include "itkMultiThreaderBase.h"
#include "itkRegularStepGradientDescentOptimizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::AffineRegistrationMethod<ImageType>;
using CommandType = itk::AffineRegistrationInterfaceCommand<ImageType>;
using AffineType = itk::AffineTransform<double, 3>;
using ScheduleType = MethodType::ScheduleType;

constexpr double degree = 3.14159265358979323846 / 180.0;

/** A grid of side^3 voxels of 1 mm. */
ImageType::Pointer
MakeGrid(ImageType::SizeValueType side, double originComponent)
{
  return regtool_test::MakeCubeGrid(side, 1.0, originComponent);
}

// The progress a run reports: 0, one report per optimizer iteration, then 1.
std::vector<float>
ExpectedProgress(unsigned int numberOfIterations)
{
  std::vector<float> progress{ 0.0f };
  for (unsigned int i = 1; i <= numberOfIterations; ++i)
  {
    progress.push_back(static_cast<float>(static_cast<double>(i) / numberOfIterations));
  }
  progress.push_back(1.0f);
  return progress;
}

void
ExpectProgressNear(const std::vector<float> & actual, const std::vector<float> & expected)
{
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i)
  {
    EXPECT_NEAR(actual[i], expected[i], 1e-6) << "report " << i;
  }
}

// Two 40^3 views (spacing 1 mm) of one smooth phantom that extends 8 mm beyond them on every side,
// so that the misaligned view has no empty border. moving(y) = phantom(misalignment(y)), hence the
// ideal registration, which maps fixed points onto moving points, is the inverse misalignment.
class AffineRegistrationMethodTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
    s_Source =
      regtool_test::MakeDetailedPhantom({ { 56, 56, 56 } }, ImageType::SpacingType(1.0), ImageType::PointType(-8.0));
    const auto grid = MakeGrid(40, 0.0);

    // A few degrees about each axis, a few per cent of scale and shear, a couple of millimetres.
    auto rotation = itk::Euler3DTransform<double>::New();
    rotation->SetRotation(2.0 * degree, -3.0 * degree, 2.0 * degree);
    AffineType::MatrixType scale;
    scale.SetIdentity();
    scale(0, 0) = 1.03;
    scale(1, 1) = 0.97;
    scale(2, 2) = 1.02;
    scale(0, 1) = 0.02;
    s_Misalignment = AffineType::New();
    s_Misalignment->SetCenter(ImageType::PointType(19.5));
    s_Misalignment->SetMatrix(rotation->GetMatrix() * scale);
    AffineType::OutputVectorType translation;
    translation[0] = 1.5;
    translation[1] = -2.0;
    translation[2] = 1.0;
    s_Misalignment->SetTranslation(translation);
    s_Ideal = AffineType::New();
    s_Misalignment->GetInverse(s_Ideal);

    s_FixedImage = regtool_test::ResampleImage(s_Source, itk::IdentityTransform<double, 3>::New(), grid);
    s_MovingImage = regtool_test::ResampleImage(s_Source, s_Misalignment, grid);
  }

  static void
  TearDownTestSuite()
  {
    s_Source = nullptr;
    s_FixedImage = nullptr;
    s_MovingImage = nullptr;
    s_Misalignment = nullptr;
    s_Ideal = nullptr;
  }

  static void
  ObserveProgress(MethodType * method, std::vector<float> & progress)
  {
    method->AddObserver(itk::ProgressEvent(),
                        [method, &progress](const itk::EventObject &) { progress.push_back(method->GetProgress()); });
  }

  static ImageType::Pointer  s_Source;
  static ImageType::Pointer  s_FixedImage;
  static ImageType::Pointer  s_MovingImage;
  static AffineType::Pointer s_Misalignment;
  static AffineType::Pointer s_Ideal;
};

ImageType::Pointer  AffineRegistrationMethodTest::s_Source;
ImageType::Pointer  AffineRegistrationMethodTest::s_FixedImage;
ImageType::Pointer  AffineRegistrationMethodTest::s_MovingImage;
AffineType::Pointer AffineRegistrationMethodTest::s_Misalignment;
AffineType::Pointer AffineRegistrationMethodTest::s_Ideal;
} // namespace

TEST_F(AffineRegistrationMethodTest, RecoversAKnownAffineMisalignmentOverThreeLevels)
{
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  method->Initialize();
  std::vector<float> progress;
  ObserveProgress(method, progress);

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  method->Update();
  const std::string standardOutput = testing::internal::GetCapturedStdout();
  const std::string standardError = testing::internal::GetCapturedStderr();

  EXPECT_EQ(standardOutput, "");
  EXPECT_EQ(standardError, "");
  EXPECT_EQ(regtool_test::ScheduleRows(method->GetSchedule()),
            (std::vector<std::vector<unsigned int>>{ { 4, 4, 4 }, { 2, 2, 2 }, { 1, 1, 1 } }));
  EXPECT_FALSE(method->GetAutoPyramidSchedule());
  // Three levels of 10 iterations: 0, 1/30, 2/30, ..., 30/30, 1.
  ExpectProgressNear(progress, ExpectedProgress(30));

  const auto * found = dynamic_cast<const AffineType *>(method->GetTransform());
  ASSERT_NE(found, nullptr);
  // Before registration the mappings are 3.0 mm apart on average, 4.2 mm at most. The method's
  // budget is 30 gradient steps in all, whose length halves at each change of direction, so the
  // matrix is only partly recovered and the corners of the grid, farthest from the affine centre at
  // the origin, keep most of the residual: the run (repeatable: fixed seed, 2 threads) ends at
  // 0.85 mm on average and 2.1 mm at the worst voxel. A voxel on average and 2.5 voxels at the
  // worst fail a registration that did not get there, with room for other builds of the library.
  const auto before = regtool_test::MeasureMappingDistance(AffineType::New(), s_Ideal, s_FixedImage);
  const auto after = regtool_test::MeasureMappingDistance(found, s_Ideal, s_FixedImage);
  std::cout << "Affine: before mean " << before.mean << " max " << before.maximum << " mm; after mean " << after.mean
            << " max " << after.maximum << " mm" << std::endl;
  EXPECT_LT(after.mean, 1.0);
  EXPECT_LT(after.maximum, 2.5);
}

TEST_F(AffineRegistrationMethodTest, KeepsTheScheduleOfTheFirstRun)
{
  // A 5^3 fixed image allows a single level; the next run, on 40^3 images, keeps that schedule.
  const auto smallGrid = MakeGrid(5, 17.0);
  auto       method = MethodType::New();
  method->SetFixedImage(regtool_test::ResampleImage(s_Source, itk::IdentityTransform<double, 3>::New(), smallGrid));
  method->SetMovingImage(regtool_test::ResampleImage(s_Source, s_Misalignment, smallGrid));
  method->Initialize();
  method->Update();
  EXPECT_EQ(regtool_test::ScheduleRows(method->GetSchedule()), (std::vector<std::vector<unsigned int>>{ { 1, 1, 1 } }));

  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  method->Initialize();
  std::vector<float> progress;
  ObserveProgress(method, progress);
  method->Update();
  EXPECT_EQ(regtool_test::ScheduleRows(method->GetSchedule()), (std::vector<std::vector<unsigned int>>{ { 1, 1, 1 } }));
  ExpectProgressNear(progress, ExpectedProgress(10));
}

TEST_F(AffineRegistrationMethodTest, SwitchedOnAgainComputesTheScheduleOfTheNextImages)
{
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  method->Initialize();
  method->Update();
  ASSERT_EQ(method->GetSchedule().rows(), 3u);

  const auto smallGrid = MakeGrid(5, 17.0);
  method->SetFixedImage(regtool_test::ResampleImage(s_Source, itk::IdentityTransform<double, 3>::New(), smallGrid));
  method->SetMovingImage(regtool_test::ResampleImage(s_Source, s_Misalignment, smallGrid));
  method->AutoPyramidScheduleOn();
  method->Initialize();
  method->Update();
  EXPECT_EQ(regtool_test::ScheduleRows(method->GetSchedule()), (std::vector<std::vector<unsigned int>>{ { 1, 1, 1 } }));
  EXPECT_FALSE(method->GetAutoPyramidSchedule());
}

TEST_F(AffineRegistrationMethodTest, WithoutScheduleRunsNoLevel)
{
  auto method = MethodType::New();
  method->AutoPyramidScheduleOff();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(s_MovingImage);
  method->Initialize();
  std::vector<float> progress;
  ObserveProgress(method, progress);
  method->Update();

  EXPECT_EQ(method->GetSchedule().rows(), 0u);
  ExpectProgressNear(progress, { 0.0f, 1.0f });
  const auto * found = dynamic_cast<const AffineType *>(method->GetTransform());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetParameters(), AffineType::New()->GetParameters()); // still the identity
}

TEST_F(AffineRegistrationMethodTest, FailingRegistrationReportsAndThrowsItsOwnError)
{
  // Images a metre apart: no sample of the fixed image maps inside the moving image.
  auto method = MethodType::New();
  method->SetFixedImage(s_FixedImage);
  method->SetMovingImage(
    regtool_test::ResampleImage(s_Source, itk::IdentityTransform<double, 3>::New(), MakeGrid(40, 1000.0)));
  method->Initialize();
  std::vector<float> progress;
  ObserveProgress(method, progress);

  const auto failed = regtool_test::UpdateExpectingFailure(method);

  ASSERT_TRUE(failed.thrown);
  EXPECT_EQ(failed.description, "Error in AffineRegistrationMethod<TImage>::GenerateData()");
  EXPECT_EQ(failed.location, "Unknown");
  EXPECT_EQ(failed.file, "VuvaviduvezuVivIz/itkAffineRegistrationMethod.hxx");
  EXPECT_EQ(failed.standardOutput, "");
  // One print-out of the caught exception, followed by an empty line.
  const auto firstBlock = failed.standardError.find("itk::ExceptionObject");
  EXPECT_NE(firstBlock, std::string::npos) << failed.standardError;
  EXPECT_EQ(failed.standardError.find("itk::ExceptionObject", firstBlock + 1), std::string::npos)
    << failed.standardError;
  EXPECT_EQ(failed.standardError.substr(failed.standardError.size() - 2), "\n\n");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), 1.0f);
  EXPECT_EQ(method->GetTransform(), nullptr);
  // The schedule was computed before the registration failed.
  EXPECT_FALSE(method->GetAutoPyramidSchedule());
  EXPECT_EQ(method->GetSchedule().rows(), 3u);
}

TEST(AffineRegistrationMethod, InitializeReportsTheFixedImageFirst)
{
  auto       method = MethodType::New();
  const auto error = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_EQ(std::string(error.GetDescription()), regtool_test::ErrorText(method, "FixedImage is not present"));
}

TEST(AffineRegistrationMethod, NewMethodIsNamedAndComputesItsSchedule)
{
  auto method = MethodType::New();
  EXPECT_STREQ(method->GetNameOfClass(), "AffineRegistrationMethod");
  EXPECT_STREQ(method->GetMethodName(), "Affine Automatic");
  EXPECT_STREQ(method->CreateAnother()->GetNameOfClass(), "AffineRegistrationMethod");
  EXPECT_TRUE(method->GetAutoPyramidSchedule());
  EXPECT_EQ(method->GetSchedule().rows(), 0u);
  EXPECT_EQ(method->GetSchedule().cols(), 0u);

  const auto before = method->GetMTime();
  method->AutoPyramidScheduleOn(); // already On
  EXPECT_EQ(method->GetMTime(), before);
  method->AutoPyramidScheduleOff();
  EXPECT_GT(method->GetMTime(), before);
  EXPECT_FALSE(method->GetAutoPyramidSchedule());

  std::ostringstream printed;
  method->Print(printed);
  EXPECT_NE(printed.str().find("\n  Initial Transform Parameters: [0]\n  Last    Transform Parameters: [0]\n"),
            std::string::npos)
    << printed.str();
}

namespace
{
using OptimizerType = itk::RegularStepGradientDescentOptimizer;
using MultiResolutionRegistrationType = itk::MultiResolutionImageRegistrationMethod<ImageType, ImageType>;

// An observer of a fresh method, at level 2 of three levels of 10 iterations.
struct ObserverFixture
{
  ObserverFixture()
  {
    command->SetMethod(method);
    command->SetLevelIterations({ 10, 10, 10 });
    command->SetCurrentLevel(2);
    optimizer->SetNumberOfIterations(10);
    registration->SetOptimizer(optimizer);
    method->UpdateProgress(0.25f);
  }

  MethodType::Pointer                      method = MethodType::New();
  CommandType::Pointer                     command = CommandType::New();
  OptimizerType::Pointer                   optimizer = OptimizerType::New();
  MultiResolutionRegistrationType::Pointer registration = MultiResolutionRegistrationType::New();
};
} // namespace

TEST(AffineRegistrationInterfaceCommand, ReportsProgressOverAllLevels)
{
  ObserverFixture f;
  // A fresh optimizer is at iteration 0: at level 2 that is iteration 21 of 30.
  f.command->Execute(f.optimizer.GetPointer(), itk::IterationEvent());
  EXPECT_NEAR(f.method->GetProgress(), 21.0 / 30.0, 1e-6);

  f.command->SetCurrentLevel(0);
  const OptimizerType * constOptimizer = f.optimizer;
  f.command->Execute(constOptimizer, itk::IterationEvent());
  EXPECT_NEAR(f.method->GetProgress(), 1.0 / 30.0, 1e-6);

  // Without level iterations the progress is the iteration count itself, 1 here.
  f.command->SetLevelIterations({});
  f.method->UpdateProgress(0.25f);
  f.command->Execute(f.optimizer.GetPointer(), itk::IterationEvent());
  EXPECT_EQ(f.method->GetProgress(), 1.0f);
}

TEST(AffineRegistrationInterfaceCommand, SetsTheIterationsOfTheLevelThatStarts)
{
  ObserverFixture f;
  f.command->SetLevelIterations({ 7, 10, 10 });
  // A fresh registration is at level 0.
  f.command->Execute(f.registration.GetPointer(), itk::MultiResolutionIterationEvent());
  EXPECT_EQ(f.command->GetCurrentLevel(), 0u);
  EXPECT_EQ(f.optimizer->GetNumberOfIterations(), 7u);
  EXPECT_EQ(f.method->GetProgress(), 0.25f);

  // Without level iterations the optimizer is left as it is.
  f.command->SetLevelIterations({});
  f.optimizer->SetNumberOfIterations(10);
  f.command->Execute(f.registration.GetPointer(), itk::IterationEvent());
  EXPECT_EQ(f.optimizer->GetNumberOfIterations(), 10u);
}

TEST(AffineRegistrationInterfaceCommand, IgnoresOtherEventsAndCallers)
{
  ObserverFixture f;
  f.command->SetLevelIterations({ 7, 10, 10 });
  const auto optimizerTime = f.optimizer->GetMTime();

  f.command->Execute(f.optimizer.GetPointer(), itk::StartEvent());
  f.command->Execute(f.registration.GetPointer(), itk::EndEvent());
  f.command->Execute(f.method.GetPointer(), itk::IterationEvent()); // neither optimizer nor registration
  f.command->Execute(static_cast<itk::Object *>(nullptr), itk::IterationEvent());

  EXPECT_EQ(f.method->GetProgress(), 0.25f);
  EXPECT_EQ(f.command->GetCurrentLevel(), 2u);
  EXPECT_EQ(f.optimizer->GetMTime(), optimizerTime);
  EXPECT_EQ(f.optimizer->GetNumberOfIterations(), 10u);
  EXPECT_STREQ(f.command->GetNameOfClass(), "Command");
}
