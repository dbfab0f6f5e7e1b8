/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkAccurateAffineRegistrationMethod.h"
#include "itkAccurateRigidRegistrationMethod.h"

#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkCentralDifferenceImageFunction.h"
#include "itkIdentityTransform.h"
#include "itkImageMaskSpatialObject.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkImageRerozodarazaRudivuz.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"
#include "itkMultiThreaderBase.h"
#include "itkRigidRegistrationMethod.h"
#include "itkWindowConvergenceMonitoringFunction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using MethodType = itk::AccurateRegistrationMethod<ImageType>;
using AffineMethodType = itk::AccurateAffineRegistrationMethod<ImageType>;
using RigidMethodType = itk::AccurateRigidRegistrationMethod<ImageType>;
using AffineType = itk::AffineTransform<double, 3>;
using MaskImageType = itk::Image<unsigned char, 3>;
using MaskType = itk::ImageMaskSpatialObject<3, unsigned char>;

constexpr double degree = 3.14159265358979323846 / 180.0;

/** A 48^3 grid of 2 mm voxels from the origin. */
ImageType::Pointer
MakeGrid()
{
  return regtool_test::MakeCubeGrid(48, 2.0, 0.0);
}

/** A motion about the grid's centre: rotations in degrees about x, y and z, a translation in mm and scales. */
AffineType::Pointer
MakeMotion(const std::vector<double> & rotation, const std::vector<double> & translation,
           const std::vector<double> & scales)
{
  auto motion = AffineType::New();
  motion->SetCenter(ImageType::PointType(47.0));
  AffineType::OutputVectorType scaling;
  AffineType::OutputVectorType shift;
  for (unsigned int axis = 0; axis < 3; ++axis)
  {
    scaling[axis] = scales[axis];
    shift[axis] = translation[axis];
  }
  motion->Scale(scaling);
  motion->Rotate(1, 2, rotation[0] * degree);
  motion->Rotate(2, 0, rotation[1] * degree);
  motion->Rotate(0, 1, rotation[2] * degree);
  motion->Translate(shift);
  return motion;
}

/** A pair with a known answer: the fixed image is a phantom that reaches 16 mm beyond the grid, the moving
 * image the phantom carried by the motion, moving(y) = phantom(motion(y)); the ideal registration, which maps
 * fixed points onto moving points, is the inverse motion. */
struct KnownPair
{
  ImageType::Pointer  fixed;
  ImageType::Pointer  moving;
  AffineType::Pointer ideal;
};

KnownPair
MakePair(const AffineType * motion)
{
  const auto source =
    regtool_test::MakeDetailedPhantom({ { 64, 64, 64 } }, ImageType::SpacingType(2.0), ImageType::PointType(-16.0));
  const auto grid = MakeGrid();
  KnownPair  pair;
  pair.fixed = regtool_test::ResampleImage(source, itk::IdentityTransform<double, 3>::New(), grid);
  pair.moving = regtool_test::ResampleImage(source, motion, grid);
  pair.ideal = AffineType::New();
  motion->GetInverse(pair.ideal);
  return pair;
}

/** Runs a method on a pair and returns the mean distance, in mm, between the found and the ideal mapping
 * over the fixed grid. */
double
RegistrationError(itk::RegistrationMethod<ImageType> * method, const KnownPair & pair)
{
  method->SetFixedImage(pair.fixed);
  method->SetMovingImage(pair.moving);
  method->Initialize();
  method->Update();
  return regtool_test::MeasureMappingDistance(method->GetTransform(), pair.ideal, pair.fixed).mean;
}

/** The stage runs a method tells its observers of, as "stage level" (levels from 1), filled as it runs. */
std::shared_ptr<std::vector<std::string>>
RecordStages(MethodType * method)
{
  auto stages = std::make_shared<std::vector<std::string>>();
  method->AddObserver(itk::MultiResolutionIterationEvent(),
                      [stages, method](const itk::EventObject &)
                      {
                        stages->push_back(std::string(method->GetCurrentStageName()) + ' ' +
                                          std::to_string(method->GetCurrentLevel() + 1));
                      });
  return stages;
}

/** The method's progress when it tells of each stage run, and right after it counted that run; filled as
 * it runs. */
struct ProgressRecord
{
  std::vector<double> atStages;
  double              afterLastStage{ -1.0 };
  bool                stageJustTold{ false };
};

std::shared_ptr<ProgressRecord>
RecordProgressAtStages(MethodType * method)
{
  auto record = std::make_shared<ProgressRecord>();
  method->AddObserver(itk::MultiResolutionIterationEvent(),
                      [record, method](const itk::EventObject &)
                      {
                        record->atStages.push_back(method->GetProgress());
                        record->stageJustTold = true;
                      });
  method->AddObserver(itk::ProgressEvent(),
                      [record, method](const itk::EventObject &)
                      {
                        if (record->stageJustTold)
                        {
                          record->afterLastStage = method->GetProgress();
                          record->stageJustTold = false;
                        }
                      });
  return record;
}

/** The method counts its stage runs beforehand (and again once it knows how many starts run the coarsest
 * level): the progress rises with every run told of, stays below 1 until the last, and the last brings it
 * to 1. A run counted and never told of, or told of and never counted, breaks one of these. */
void
ExpectProgressCountsEveryRun(const ProgressRecord & progress)
{
  ASSERT_FALSE(progress.atStages.empty());
  for (std::size_t run = 0; run < progress.atStages.size(); ++run)
  {
    EXPECT_LT(progress.atStages[run], 1.0) << "run " << run;
    if (run > 0)
    {
      EXPECT_GT(progress.atStages[run], progress.atStages[run - 1]) << "run " << run;
    }
  }
  EXPECT_FLOAT_EQ(progress.afterLastStage, 1.0f);
}

class AccurateRegistrationMethodTest : public ::testing::Test
{
protected:
  static void
  SetUpTestSuite()
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  }
};

} // namespace

TEST_F(AccurateRegistrationMethodTest, RecoversAKnownAffineMotion)
{
  const KnownPair pair = MakePair(MakeMotion({ 8.0, -6.0, 10.0 }, { 6.0, -5.0, 4.0 }, { 1.06, 0.95, 1.03 }));
  auto            method = AffineMethodType::New();
  const auto      stages = RecordStages(method);
  const auto      progress = RecordProgressAtStages(method);

  const double before =
    regtool_test::MeasureMappingDistance(itk::IdentityTransform<double, 3>::New(), pair.ideal, pair.fixed).mean;
  const double error = RegistrationError(method, pair);

  EXPECT_GT(before, 5.0);
  // A smooth phantom on a coarse grid: the benchmark measures the accuracy on brain volumes.
  EXPECT_LT(error, 1.0) << "unregistered: " << before << " mm";
  EXPECT_NE(dynamic_cast<const AffineType *>(method->GetTransform()), nullptr);
  EXPECT_STREQ(method->GetMethodName(), "Accurate Affine");
  EXPECT_FLOAT_EQ(method->GetProgress(), 1.0f);
  ExpectProgressCountsEveryRun(*progress);
  // The search on the coarsest level, the rigid stage there, then the affine stage on every level.
  ASSERT_GE(stages->size(), 5u);
  EXPECT_EQ(stages->front(), "search 1");
  const std::vector<std::string> last(stages->end() - 4, stages->end());
  EXPECT_EQ(last, (std::vector<std::string>{ "rigid 1", "affine 1", "affine 2", "affine 3" }));
}

// Where the rigid stage ends and the affine one begins: every stage of every level runs once, rigid before
// affine, whichever levels the starts are compared on.
TEST_F(AccurateRegistrationMethodTest, RunsTheStagesOnTheLevelsTheSettingsGive)
{
  const KnownPair pair = MakePair(MakeMotion({ 8.0, -6.0, 10.0 }, { 6.0, -5.0, 4.0 }, { 1.06, 0.95, 1.03 }));
  struct Case
  {
    unsigned int             rigidLevels;
    bool                     affineOnLastRigidLevel;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
    { 1, true, { "rigid 1", "affine 1", "affine 2", "affine 3" } },
    { 1, false, { "rigid 1", "affine 2", "affine 3" } },
    { 2, true, { "rigid 1", "rigid 2", "affine 2", "affine 3" } },
    { 2, false, { "rigid 1", "rigid 2", "affine 3" } },
  };
  for (const Case & entry : cases)
  {
    auto method = AffineMethodType::New();
    method->SetNumberOfRigidLevels(entry.rigidLevels);
    method->SetAffineOnLastRigidLevel(entry.affineOnLastRigidLevel);
    const auto stages = RecordStages(method);
    const auto progress = RecordProgressAtStages(method);
    EXPECT_LT(RegistrationError(method, pair), 1.0) << entry.rigidLevels << " " << entry.affineOnLastRigidLevel;
    std::vector<std::string> run;
    std::copy_if(stages->begin(), stages->end(), std::back_inserter(run),
                 [](const std::string & stage) { return stage.rfind("search", 0) != 0; });
    EXPECT_EQ(run, entry.expected) << entry.rigidLevels << " " << entry.affineOnLastRigidLevel;
    EXPECT_FLOAT_EQ(method->GetProgress(), 1.0f);
    ExpectProgressCountsEveryRun(*progress);
  }
}

namespace
{
/** The benchmark's ellipsoid phantom, 64^3 voxels of 4 mm, moved by a small affine, written into the
 * directory and read back: ellipsoids nearly symmetric about their axes, on which a start rotated by 15
 * degrees scores best in the short search of starts. */
KnownPair
MakeEllipsoidPair(const regtool_test::TemporaryDirectory & directory)
{
  const std::string fixedPath = directory.File("fixed.nii.gz");
  const std::string movingPath = directory.File("moving.nii.gz");
  const std::string idealPath = directory.File("ideal.tfm");
  regtool_test::ExpectSucceeded(regtool_test::RunProcess({ REGTOOL_CASE_EXECUTABLE, "phantom", fixedPath, "64" }),
                                "making the phantom");
  regtool_test::ExpectSucceeded(
    regtool_test::RunProcess({ REGTOOL_CASE_EXECUTABLE, "move", fixedPath, movingPath, idealPath, "-4", "3", "2", "-5",
                               "4", "3", "0.96", "1.03", "1.02" }),
    "moving the phantom");
  KnownPair pair;
  pair.fixed = regtool_test::ReadImage<ImageType>(fixedPath);
  pair.moving = regtool_test::ReadImage<ImageType>(movingPath);
  const auto ideal = regtool_test::ReadTransforms(idealPath);
  if (ideal.size() != 1 || std::strcmp(ideal.front()->GetNameOfClass(), "AffineTransform") != 0)
  {
    ADD_FAILURE() << idealPath << " does not hold one affine transform";
    return pair;
  }
  pair.ideal = AffineType::New();
  pair.ideal->SetFixedParameters(ideal.front()->GetFixedParameters());
  pair.ideal->SetParameters(ideal.front()->GetParameters());
  return pair;
}
} // namespace

// On the ellipsoids a start rotated by 15 degrees scores best in the search and, on some draws of the sample
// points, even after the coarsest level, while it leads to a minimum several mm from the answer. The middle
// level tells them apart on every draw.
TEST_F(AccurateRegistrationMethodTest, TheNextLevelOverrulesARotatedStartThatLeadsAstrayWhateverTheSampleDraw)
{
  const regtool_test::TemporaryDirectory directory;
  const KnownPair                        pair = MakeEllipsoidPair(directory);
  ASSERT_FALSE(HasFailure());

  // Errors over the whole grid, the phantom's faint rims included: the answer's basin gives 0.5 to 2.5 mm
  // over the draws. With the choice made on the coarsest level, the last two seeds ended 10.4 and 12.5 mm
  // off.
  for (const int seed : { 121212, 123212, 126212 })
  {
    auto method = AffineMethodType::New();
    method->SetSeed(seed);
    const auto stages = RecordStages(method);
    const auto progress = RecordProgressAtStages(method);
    EXPECT_LT(RegistrationError(method, pair), 4.0) << "seed " << seed;
    // The search's eight starts (two centres, six rotations); then both starts ran the coarsest level and
    // the middle one, and the one that lost is told of as the search's (its rigid and affine runs on the
    // coarsest level, its affine run on the middle one), so that each stage of each level is reported once.
    std::vector<std::string> expected(10, "search 1");
    expected.insert(expected.end(), { "search 2", "rigid 1", "affine 1", "affine 2", "affine 3" });
    EXPECT_EQ(*stages, expected) << "seed " << seed;
    ExpectProgressCountsEveryRun(*progress);
  }
}

// Each seed draws other sample points: the motion is to be found whatever the draw, not on a lucky one.
TEST_F(AccurateRegistrationMethodTest, RecoversAKnownRigidMotionWhateverTheSampleDraw)
{
  const KnownPair pair = MakePair(MakeMotion({ -10.0, 7.0, 12.0 }, { -7.0, 5.0, 6.0 }, { 1.0, 1.0, 1.0 }));
  double          sum = 0.0;
  const int       seeds[] = { 121212, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000 };
  for (const int seed : seeds)
  {
    auto method = RigidMethodType::New();
    method->SetSeed(seed);
    const double error = RegistrationError(method, pair);
    EXPECT_LT(error, 0.1) << "seed " << seed;
    sum += error;
    EXPECT_NE(dynamic_cast<const itk::Euler3DTransform<double> *>(method->GetTransform()), nullptr);
  }
  EXPECT_LT(sum / std::size(seeds), 0.05);
  EXPECT_STREQ(RigidMethodType::New()->GetMethodName(), "Accurate Rigid");
}

// The metric adds its work units' sums in one order, so repeated runs on the same threads give the same bits.
TEST_F(AccurateRegistrationMethodTest, RepeatedRunsGiveTheSameParameters)
{
  const KnownPair pair = MakePair(MakeMotion({ 4.0, -3.0, 5.0 }, { 3.0, -2.0, 2.0 }, { 1.03, 0.98, 1.02 }));
  std::vector<itk::OptimizerParameters<double>> results;
  for (int run = 0; run < 3; ++run)
  {
    auto method = AffineMethodType::New();
    RegistrationError(method, pair);
    results.push_back(method->GetTransform()->GetParameters());
  }
  for (unsigned int run = 1; run < results.size(); ++run)
  {
    ASSERT_EQ(results[0].size(), results[run].size());
    for (unsigned int i = 0; i < results[0].size(); ++i)
    {
      EXPECT_EQ(results[0][i], results[run][i]) << "run " << run << ", parameter " << i;
    }
  }
}

/** A mask on the image's grid: inside where `inside` holds for the voxel's index. */
MaskType::Pointer
MaskWhere(const ImageType & grid, const std::function<bool(const ImageType::IndexType &)> & inside)
{
  auto maskImage = MaskImageType::New();
  maskImage->CopyInformation(&grid);
  maskImage->SetRegions(grid.GetLargestPossibleRegion());
  maskImage->Allocate();
  for (itk::ImageRegionIteratorWithIndex<MaskImageType> it(maskImage, maskImage->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    it.Set(inside(it.GetIndex()) ? 1 : 0);
  }
  auto mask = MaskType::New();
  mask->SetImage(maskImage);
  mask->Update();
  return mask;
}

// A bright slab that only the fixed image has pulls an unmasked registration away from the head's motion; a
// fixed mask that leaves the slab out lets the method find it. The table holds the accurate
// methods and the default rigid method, which all read the masks of the base class.
struct MaskCase
{
  const char *                                                 name;
  std::function<itk::RegistrationMethod<ImageType>::Pointer()> makeMethod;
  double                                                       tolerance;
};

class AccurateRegistrationMaskTest
  : public AccurateRegistrationMethodTest
  , public ::testing::WithParamInterface<MaskCase>
{
};

TEST_P(AccurateRegistrationMaskTest, AFixedMaskHidesADistractingStructure)
{
  KnownPair pair = MakePair(MakeMotion({ 0.0, 0.0, 6.0 }, { 5.0, -4.0, 3.0 }, { 1.0, 1.0, 1.0 }));
  // The slab covers x < 14 mm of the fixed image, brighter than anything in the head.
  const auto inSlab = [](const ImageType::IndexType & index) { return index[0] < 7; };
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(pair.fixed, pair.fixed->GetLargestPossibleRegion());
       !it.IsAtEnd(); ++it)
  {
    if (inSlab(it.GetIndex()))
    {
      it.Set(3000.0f);
    }
  }
  const auto mask = MaskWhere(*pair.fixed, [&inSlab](const ImageType::IndexType & index) { return !inSlab(index); });

  const double unmasked = RegistrationError(GetParam().makeMethod(), pair);
  auto         masked = GetParam().makeMethod();
  masked->SetFixedImageMask(mask);
  const double maskedError = RegistrationError(masked, pair);

  EXPECT_LT(maskedError, GetParam().tolerance);
  EXPECT_LT(maskedError, 0.5 * unmasked);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Methods, AccurateRegistrationMaskTest, ::testing::Values(
  MaskCase{ "AccurateRigid", [] { return itk::RegistrationMethod<ImageType>::Pointer(RigidMethodType::New()); }, 0.1 },
  MaskCase{ "DefaultRigid", [] { return itk::RegistrationMethod<ImageType>::Pointer(itk::RigidRegistrationMethod<ImageType>::New()); }, 0.5 }),
  [](const ::testing::TestParamInfo<MaskCase> & info) { return std::string(info.param.name); });
// clang-format on

namespace
{
/** Every event a method tells its observers of, in order: each iteration and each stage run with its stage,
 * level, iteration count and metric value (to the bit), and each progress. */
std::shared_ptr<std::vector<std::string>>
RecordEvents(MethodType * method)
{
  auto       events = std::make_shared<std::vector<std::string>>();
  const auto describe = [method](const char * what)
  {
    std::ostringstream text;
    text << what << ' ' << method->GetCurrentStageName() << ' ' << method->GetCurrentLevel() << ' '
         << method->GetCurrentIteration() << ' ' << std::hexfloat << method->GetCurrentMetricValue();
    return text.str();
  };
  method->AddObserver(itk::IterationEvent(),
                      [events, describe](const itk::EventObject &) { events->push_back(describe("iteration")); });
  method->AddObserver(itk::MultiResolutionIterationEvent(), [events, describe, method](const itk::EventObject &)
                      { events->push_back(describe("run") + ' ' + method->GetCurrentStopCondition()); });
  method->AddObserver(itk::ProgressEvent(), [events, method](const itk::EventObject &)
                      { events->push_back("progress " + std::to_string(method->GetProgress())); });
  return events;
}

/** What a run gave: its transform's parameters, its events, and its failure's description, if it failed. */
struct RunOutcome
{
  std::vector<double>                       parameters;
  std::shared_ptr<std::vector<std::string>> events;
  std::string                               failure;
};

RunOutcome
RunRecorded(MethodType * method, const KnownPair & pair)
{
  RunOutcome outcome;
  outcome.events = RecordEvents(method);
  method->SetFixedImage(pair.fixed);
  method->SetMovingImage(pair.moving);
  try
  {
    method->Initialize();
    method->Update();
    const auto & parameters = method->GetTransform()->GetParameters();
    outcome.parameters.assign(parameters.begin(), parameters.end());
  }
  catch (const itk::ExceptionObject & error)
  {
    // Without the address of the object that threw, which differs from run to run.
    outcome.failure = std::regex_replace(error.GetDescription(), std::regex("\\(0x[0-9a-f]+\\)"), "");
  }
  return outcome;
}
} // namespace

// Runs side by side, and runs over few points evaluated on one thread, give what the same runs give one after
// the other on ITK's threads: the same parameters to the bit, and the same events in the same order, on the
// ellipsoids (whose search and compared starts run side by side), with a fixed mask that the runs share, and
// when one of the search's runs fails (a starting rotation that is not a number maps no point into the moving
// image) while the runs after it have begun beside it.
TEST_F(AccurateRegistrationMethodTest, SideBySideRunsGiveTheBitsAndEventsOfRunsOneAfterTheOther)
{
  const regtool_test::TemporaryDirectory directory;
  const KnownPair                        pair = MakeEllipsoidPair(directory);
  ASSERT_FALSE(HasFailure());
  const auto innerBox = MaskWhere(
    *pair.fixed, [](const ImageType::IndexType & index)
    { return std::all_of(index.begin(), index.end(), [](itk::IndexValueType i) { return i >= 4 && i < 60; }); });
  MethodType::RotationType tilted(0.0);
  tilted[0] = 15.0;
  MethodType::RotationType untilted(0.0);
  untilted[0] = -15.0;
  const MethodType::RotationsType withoutANumber{ MethodType::RotationType(0.0), tilted,
                                                  MethodType::RotationType(std::nan("")), untilted };
  struct Case
  {
    const char *              name;
    bool                      rigid;
    const MaskType *          fixedMask;
    MethodType::RotationsType rotations;
    bool                      fails;
    std::ptrdiff_t            searchRuns;
  };
  // The searches' runs told of: the eight starts, and on the ellipsoids the runs of the start that lost; where
  // the third start fails, the three before it.
  const Case cases[] = {
    { "affine", false, nullptr, {}, false, 11 },
    { "rigid with a fixed mask", true, innerBox, {}, false, 8 },
    { "a start that is not a number", false, nullptr, withoutANumber, true, 3 },
  };
  for (const Case & entry : cases)
  {
    SCOPED_TRACE(entry.name);
    std::vector<RunOutcome> outcomes;
    for (const bool sideBySide : { false, true })
    {
      MethodType::Pointer method;
      if (entry.rigid)
      {
        method = RigidMethodType::New();
      }
      else
      {
        method = AffineMethodType::New();
      }
      method->SetConcurrentRuns(sideBySide);
      // One after the other, every run's evaluations go to ITK's threads.
      method->SetNumberOfSamplesToThread(sideBySide ? 3000 : 0);
      method->SetFixedImageMask(entry.fixedMask);
      if (!entry.rotations.empty())
      {
        method->SetStartingRotations(entry.rotations);
      }
      outcomes.push_back(RunRecorded(method, pair));
    }
    const RunOutcome & oneAfterTheOther = outcomes[0];
    const RunOutcome & sideBySide = outcomes[1];
    EXPECT_EQ(oneAfterTheOther.failure.empty(), !entry.fails) << oneAfterTheOther.failure;
    EXPECT_EQ(sideBySide.failure, oneAfterTheOther.failure);
    EXPECT_EQ(sideBySide.parameters, oneAfterTheOther.parameters);
    EXPECT_EQ(*sideBySide.events, *oneAfterTheOther.events);
    const auto searchRuns = std::count_if(oneAfterTheOther.events->begin(), oneAfterTheOther.events->end(),
                                          [](const std::string & event) { return event.rfind("run search", 0) == 0; });
    EXPECT_EQ(searchRuns, entry.searchRuns);
  }
}

// Windows of ten metric values, given to ITK's convergence monitor as a level's search gives them. The one
// that rises is the finest level of a held-out 1 mm brain with a cropped moving image: a step carried
// points out of the moving image at the tenth iteration, and a test that took any value below the minimum
// for the end stopped there with 0.27 mm left to go.
struct ConvergenceWindow
{
  const char *        name;
  std::vector<double> values;
  bool                levelledOff;
};

class AccurateConvergenceTest : public ::testing::TestWithParam<ConvergenceWindow>
{
};

TEST_P(AccurateConvergenceTest, OnlyAFlatWindowEndsTheSearch)
{
  auto monitor = itk::Function::WindowConvergenceMonitoringFunction<double>::New();
  monitor->SetWindowSize(10);
  for (const double value : GetParam().values)
  {
    monitor->AddEnergyValue(value);
  }
  EXPECT_EQ(MethodType::HasLevelledOff(monitor->GetConvergenceValue(), 1e-5), GetParam().levelledOff)
    << "convergence value " << monitor->GetConvergenceValue();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Windows, AccurateConvergenceTest, ::testing::Values(
  ConvergenceWindow{ "Flat", { -1.50001, -1.50002, -1.50001, -1.50002, -1.50002, -1.50001, -1.50002, -1.50002,
                               -1.50001, -1.50002 }, true },
  ConvergenceWindow{ "Falling", { -1.40, -1.41, -1.42, -1.43, -1.44, -1.45, -1.46, -1.47, -1.48, -1.49 }, false },
  ConvergenceWindow{ "RisingAtTheEnd", { -1.48485, -1.44729, -1.49494, -1.47209, -1.49822, -1.48676, -1.50071,
                                         -1.49703, -1.50276, -1.41756 }, false }),
  [](const ::testing::TestParamInfo<ConvergenceWindow> & info) { return std::string(info.param.name); });
// clang-format on

/** The method's sample draw, open to the tests. */
class SampleDrawer : public RigidMethodType
{
public:
  using Self = SampleDrawer;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);
  using RigidMethodType::DrawSamples;
  using RigidMethodType::GradientLength;
  using typename RigidMethodType::ContinuousIndexType;
  using typename RigidMethodType::LinearInterpolatorType;
};

/** A 40^3 grid of 1 mm voxels: the half x < 20 mm holds a texture, whose gradient is nowhere flat for long;
 * the other half is flat. */
ImageType::Pointer
MakeHalfTexturedImage()
{
  auto image = regtool_test::MakeCubeGrid(40, 1.0, 0.0);
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<ImageType> it(image, image->GetLargestPossibleRegion()); !it.IsAtEnd(); ++it)
  {
    const auto & index = it.GetIndex();
    const double texture = std::sin(index[0] / 2.0) * std::sin(index[1] / 3.0) * std::sin(index[2] / 2.5);
    it.Set(static_cast<float>(index[0] < 20 ? 100.0 + 50.0 * texture : 100.0));
  }
  return image;
}

/** The share of the points in the flat half, beyond the voxels next to the textured one. */
double
FlatShare(const SampleDrawer::SamplePointsType * samples)
{
  std::size_t flat = 0;
  for (const auto & point : *samples->GetPoints())
  {
    flat += point[0] > 21.0 ? 1 : 0;
  }
  return static_cast<double>(flat) / static_cast<double>(samples->GetNumberOfPoints());
}

// Uniform points (a flat rate of 1) fall on the flat half as often as on the textured one; with a rate of 0.1 the
// textured half, where the metric's derivative comes from, takes most of them.
TEST_F(AccurateRegistrationMethodTest, SamplePointsGatherWhereTheImageHasStructure)
{
  const auto image = MakeHalfTexturedImage();
  auto       drawer = SampleDrawer::New();
  const auto uniform = drawer->DrawSamples(image, 4000, 1.0, 7);
  const auto onEdges = drawer->DrawSamples(image, 4000, 0.1, 7);
  ASSERT_EQ(uniform->GetNumberOfPoints(), 4000u);
  ASSERT_EQ(onEdges->GetNumberOfPoints(), 4000u);
  EXPECT_NEAR(FlatShare(uniform), 18.5 / 40.0, 0.04);
  EXPECT_LT(FlatShare(onEdges), 0.2);
  EXPECT_GT(FlatShare(onEdges), 0.02) << "the flat half keeps a share of the points";

  // The same seed draws the same points; another seed others.
  const auto again = drawer->DrawSamples(image, 4000, 0.1, 7);
  const auto other = drawer->DrawSamples(image, 4000, 0.1, 8);
  EXPECT_EQ(again->GetPoint(123), onEdges->GetPoint(123));
  EXPECT_NE(other->GetPoint(123), onEdges->GetPoint(123));

  // Inside a fixed mask, whatever the weights: the mask keeps z < 10 mm.
  const auto mask = MaskWhere(*image, [](const ImageType::IndexType & index) { return index[2] < 10; });
  drawer->SetFixedImageMask(mask);
  const auto masked = drawer->DrawSamples(image, 4000, 0.1, 7);
  ASSERT_EQ(masked->GetNumberOfPoints(), 4000u);
  for (const auto & point : *masked->GetPoints())
  {
    ASSERT_TRUE(mask->IsInsideInWorldSpace(point)) << point;
  }
  EXPECT_LT(FlatShare(masked), 0.2);
}

// The draw's gradient lengths are those of ITK's central differences to the bit, on an oblique, anisotropic grid,
// inside and at the edges, where ITK gives no derivative along an axis, and at whole and half indices.
TEST_F(AccurateRegistrationMethodTest, GradientLengthsAreThoseOfItksCentralDifferences)
{
  auto                   image = MakeHalfTexturedImage();
  ImageType::SpacingType spacing;
  spacing[0] = 0.9;
  spacing[1] = 1.3;
  spacing[2] = 2.1;
  image->SetSpacing(spacing);
  ImageType::DirectionType oblique;
  oblique.SetIdentity();
  oblique(0, 0) = oblique(2, 2) = std::cos(0.3);
  oblique(0, 2) = -std::sin(0.3);
  oblique(2, 0) = std::sin(0.3);
  image->SetDirection(oblique);
  auto itks = itk::CentralDifferenceImageFunction<ImageType, double>::New();
  itks->SetInputImage(image);
  auto interpolator = SampleDrawer::LinearInterpolatorType::New();
  interpolator->SetInputImage(image);

  auto generator = itk::Statistics::MersenneTwisterRandomVariateGenerator::New();
  generator->SetSeed(3);
  unsigned int atEdges = 0;
  for (unsigned int trial = 0; trial < 3000; ++trial)
  {
    SampleDrawer::ContinuousIndexType index;
    for (unsigned int axis = 0; axis < 3; ++axis)
    {
      const double drawn = generator->GetUniformVariate(-0.5, 39.5);
      index[axis] = trial % 3 == 0 ? std::round(drawn * 2.0) / 2.0 : drawn;
    }
    atEdges += (index[0] < 1.0 || index[0] > 38.0) ? 1 : 0;
    const double expected = itks->EvaluateAtContinuousIndex(index).GetNorm();
    const double found = SampleDrawer::GradientLength(*interpolator, index);
    ASSERT_EQ(std::memcmp(&expected, &found, sizeof(double)), 0) << index << ": " << found << " against " << expected;
  }
  EXPECT_GT(atEdges, 50u);
}

TEST_F(AccurateRegistrationMethodTest, InitializeRefusesLevelTablesOfDifferentLengths)
{
  auto method = AffineMethodType::New();
  method->SetFixedImage(MakeGrid());
  method->SetMovingImage(MakeGrid());
  method->SetNumberOfSamples({ 1000, 2000 });
  const itk::ExceptionObject error = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(error.GetDescription()).find("they have 3, 3, 2, 3, 3 and 3"), std::string::npos)
    << error.GetDescription();

  method->SetNumberOfSamples({ 1000, 2000, 3000 });
  for (const double rate : { 0.0, -0.1, 1.5 })
  {
    method->SetFlatSampleRates({ 1.0, rate, 0.1 });
    const itk::ExceptionObject badRate = regtool_test::CatchItkError([&] { method->Initialize(); });
    EXPECT_NE(std::string(badRate.GetDescription()).find("FlatSampleRates must lie in (0, 1]"), std::string::npos)
      << rate << ": " << badRate.GetDescription();
  }
  method->SetFlatSampleRates({ 1.0, 0.1, 0.1 });
  method->SetEdgeQuantile(1.2);
  const itk::ExceptionObject badQuantile = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(badQuantile.GetDescription()).find("EdgeQuantile"), std::string::npos);
  method->SetEdgeQuantile(0.75);

  method->SetStartingRotations({});
  const itk::ExceptionObject noRotation = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(noRotation.GetDescription()).find("StartingRotations"), std::string::npos);
  method->SetStartingRotations({ AffineMethodType::RotationType(0.0) });

  method->SetFinestLevelSampleFraction(1.5);
  const itk::ExceptionObject badFraction = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(badFraction.GetDescription()).find("FinestLevelSampleFraction"), std::string::npos);
  method->SetFinestLevelSampleFraction(0.015);

  method->SetNumberOfStartComparisonLevels(0);
  const itk::ExceptionObject noComparison = regtool_test::CatchItkError([&] { method->Initialize(); });
  EXPECT_NE(std::string(noComparison.GetDescription()).find("NumberOfStartComparisonLevels"), std::string::npos);
}

TEST_F(AccurateRegistrationMethodTest, TheFactoryFindsBothMethodsByName)
{
  using FactoryType = itk::ImageRerozodarazaRudivuz<ImageType>;
  auto factory = FactoryType::New();
  auto affine = AffineMethodType::New();
  auto rigid = RigidMethodType::New();
  factory->AddRegistrationMethod(0, affine.GetPointer());
  factory->AddRegistrationMethod(1, rigid.GetPointer());
  EXPECT_EQ(factory->FindMethodByName("Accurate Affine"), affine.GetPointer());
  EXPECT_EQ(factory->FindMethodByName("Accurate Rigid"), rigid.GetPointer());
}

// The finest level of a small volume draws a fraction of its voxels; the other levels, large volumes and the
// rigid method (no fraction) draw NumberOfSamples.
TEST_F(AccurateRegistrationMethodTest, OnlyTheFinestLevelOfASmallVolumeDrawsFewerPoints)
{
  const auto affine = AffineMethodType::New();
  const auto rigid = RigidMethodType::New();
  struct Case
  {
    const MethodType * method;
    unsigned int       level;
    itk::SizeValueType voxels;
    itk::SizeValueType expected;
  };
  const Case cases[] = {
    { affine, 2, 128 * 128 * 62, 15237 },  // the demo's T1 volume: 1.5 % of its voxels
    { affine, 2, 181 * 217 * 181, 30000 }, // a 1 mm brain: NumberOfSamples
    { affine, 2, 10, 1 },                  // never no point at all
    { affine, 1, 1000, 8000 },             // the middle level: NumberOfSamples, whatever its size
    { rigid, 2, 128 * 128 * 62, 30000 },   // the rigid method keeps every point
  };
  for (const Case & entry : cases)
  {
    EXPECT_EQ(entry.method->GetNumberOfSamplesToDraw(entry.level, entry.voxels), entry.expected)
      << entry.method->GetMethodName() << " level " << entry.level << ", " << entry.voxels << " voxels";
  }
}

TEST_F(AccurateRegistrationMethodTest, PrintSelfShowsTheSettings)
{
  std::ostringstream text;
  RigidMethodType::New()->Print(text);
  for (const char * expected : { "AffineStage: Off", "SmoothingSigmas: 4 2 0", "NumberOfSamples: 2000 6000 30000",
                                 "MaximumSteps: 8 3 0.5", "FlatSampleRates: 1 0.1 0.1", "EdgeQuantile: 0.75",
                                 "NumberOfHistogramBins: 32", "Seed: 121212", "NumberOfStartComparisonLevels: 2",
                                 "FinestLevelSampleFraction: 0", "FinestLevelMinimumConvergenceValue: 1e-05" })
  {
    EXPECT_NE(text.str().find(expected), std::string::npos) << expected;
  }
  // The affine method's own tuning: its finest level asks for a flatter window.
  std::ostringstream affineText;
  AffineMethodType::New()->Print(affineText);
  for (const char * expected :
       { "AffineStage: On", "NumberOfSamples: 2000 8000 30000", "FinestLevelSampleFraction: 0.015",
         "MinimumConvergenceValue: 1e-05", "FinestLevelMinimumConvergenceValue: 1e-06" })
  {
    EXPECT_NE(affineText.str().find(expected), std::string::npos) << expected;
  }
}
