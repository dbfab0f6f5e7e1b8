/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#include "itkReproducibleMattesMutualInformationImageToImageMetricv4.h"

#include "regtoolTestSupport.h"

#include "itkAffineTransform.h"
#include "itkCompositeTransform.h"
#include "itkEuler3DTransform.h"
#include "itkIdentityTransform.h"
#include "itkImageMaskSpatialObject.h"
#include "itkImageRegionIteratorWithIndex.h"
#include "itkMattesMutualInformationImageToImageMetricv4.h"
#include "itkMultiThreaderBase.h"
#include "itkNearestNeighborInterpolateImageFunction.h"
#include "itkPointSet.h"
#include "itkSerialMultiThreader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace
{
using ImageType = itk::Image<float, 3>;
using TransformType = itk::AffineTransform<double, 3>;
using ReproducibleMetricType = itk::ReproducibleMattesMutualInformationImageToImageMetricv4<ImageType, ImageType>;
using ItkMetricType = itk::MattesMutualInformationImageToImageMetricv4<ImageType, ImageType>;
using PointSetType = ItkMetricType::FixedSampledPointSetType;
using ParametersType = TransformType::ParametersType;
using DerivativeType = ItkMetricType::DerivativeType;
using SizeValueTypeRange = std::pair<itk::SizeValueType, itk::SizeValueType>;

/** A phantom on a 24^3 grid of 2 mm voxels and the same phantom moved by the known affine of the end-to-end
 * cases. */
struct Pair
{
  ImageType::Pointer fixed;
  ImageType::Pointer moving;
};

Pair
MakePair()
{
  const auto source =
    regtool_test::MakeDetailedPhantom({ { 32, 32, 32 } }, ImageType::SpacingType(2.0), ImageType::PointType(-8.0));
  const auto grid = regtool_test::MakeCubeGrid(24, 2.0, 0.0);
  const auto motion = regtool_test::KnownAffineAbout(ImageType::PointType(23.0));
  return { regtool_test::ResampleImage(source, itk::IdentityTransform<double, 3>::New(), grid),
           regtool_test::ResampleImage(source, motion, grid) };
}

/** Every second voxel centre along each axis of the fixed grid: points of the metric's own, as the accurate methods
 * give. */
PointSetType::Pointer
MakeSamples(const ImageType * fixed)
{
  auto       samples = PointSetType::New();
  auto       points = PointSetType::PointsContainer::New();
  const auto size = fixed->GetLargestPossibleRegion().GetSize();
  for (ImageType::IndexValueType z = 0; z < static_cast<ImageType::IndexValueType>(size[2]); z += 2)
  {
    for (ImageType::IndexValueType y = 0; y < static_cast<ImageType::IndexValueType>(size[1]); y += 2)
    {
      for (ImageType::IndexValueType x = 0; x < static_cast<ImageType::IndexValueType>(size[0]); x += 2)
      {
        ImageType::PointType point;
        fixed->TransformIndexToPhysicalPoint({ { x, y, z } }, point);
        points->push_back(point);
      }
    }
  }
  samples->SetPoints(points);
  return samples;
}

/** A metric set up as the accurate methods set theirs: points of their own, central differences; with the
 * fixed transform and the masks given, if any. */
template <typename TMetric>
typename TMetric::Pointer
MakeMetric(const Pair & pair, const PointSetType * samples, itk::Transform<double, 3, 3> * transform,
           TransformType * fixedTransform = nullptr, const itk::SpatialObject<3> * fixedMask = nullptr,
           const itk::SpatialObject<3> * movingMask = nullptr)
{
  auto metric = TMetric::New();
  if (fixedTransform != nullptr)
  {
    metric->SetFixedTransform(fixedTransform);
  }
  metric->SetFixedImageMask(fixedMask);
  metric->SetMovingImageMask(movingMask);
  metric->SetNumberOfHistogramBins(32);
  metric->SetUseFixedImageGradientFilter(false);
  metric->SetUseMovingImageGradientFilter(false);
  metric->SetFixedImage(pair.fixed);
  metric->SetMovingImage(pair.moving);
  metric->SetMovingTransform(transform);
  metric->SetFixedSampledPointSet(samples);
  metric->SetUseSampledPointSet(true);
  metric->Initialize();
  return metric;
}

/** A ball of the radius given about the centre given, on an image's grid: inside 1, outside 0. */
itk::ImageMaskSpatialObject<3>::Pointer
MakeBallMask(const ImageType * grid, const ImageType::PointType & centre, double radius)
{
  using MaskImageType = itk::ImageMaskSpatialObject<3>::ImageType;
  auto image = MaskImageType::New();
  image->CopyInformation(grid);
  image->SetRegions(grid->GetLargestPossibleRegion());
  image->Allocate();
  for (itk::ImageRegionIteratorWithIndex<MaskImageType> voxel(image, image->GetLargestPossibleRegion());
       !voxel.IsAtEnd(); ++voxel)
  {
    ImageType::PointType point;
    image->TransformIndexToPhysicalPoint(voxel.GetIndex(), point);
    voxel.Set(point.EuclideanDistanceTo(centre) <= radius ? 1 : 0);
  }
  auto mask = itk::ImageMaskSpatialObject<3>::New();
  mask->SetImage(image);
  mask->Update();
  return mask;
}

struct Evaluation
{
  double         value{ 0.0 };
  DerivativeType derivative;
};

template <typename TMetric>
Evaluation
Evaluate(TMetric * metric, TransformType * transform, const ParametersType & parameters)
{
  transform->SetParameters(parameters);
  Evaluation evaluation;
  metric->GetValueAndDerivative(evaluation.value, evaluation.derivative);
  return evaluation;
}

/** The transform's parameters moved away from the identity by a small rotation and shift. */
ParametersType
MovedParameters(TransformType * transform, double angle, double shift)
{
  auto moved = TransformType::New();
  moved->SetCenter(transform->GetCenter());
  moved->Rotate(1, 2, angle);
  TransformType::OutputVectorType translation;
  translation.Fill(shift);
  moved->Translate(translation);
  return moved->GetParameters();
}

bool
SameBits(const Evaluation & first, const Evaluation & second)
{
  return std::memcmp(&first.value, &second.value, sizeof(double)) == 0 &&
         first.derivative.Size() == second.derivative.Size() &&
         std::memcmp(first.derivative.data_block(), second.derivative.data_block(),
                     sizeof(double) * first.derivative.Size()) == 0;
}

class ReproducibleMattesMetricTest : public ::testing::TestWithParam<unsigned int>
{
protected:
  void
  SetUp() override
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(GetParam());
  }

  void
  TearDown() override
  {
    itk::MultiThreaderBase::SetGlobalDefaultNumberOfThreads(2);
  }
};

} // namespace

// The metric is ITK's Mattes mutual information summed in another order: its value and derivative agree
// with ITK's own metric to the rounding of the sums, at the identity and away from it.
TEST_P(ReproducibleMattesMetricTest, AgreesWithItksMetric)
{
  const Pair pair = MakePair();
  const auto samples = MakeSamples(pair.fixed);
  auto       ownTransform = TransformType::New();
  auto       itkTransform = TransformType::New();
  ownTransform->SetCenter(ImageType::PointType(23.0));
  itkTransform->SetCenter(ImageType::PointType(23.0));
  const auto own = MakeMetric<ReproducibleMetricType>(pair, samples, ownTransform);
  const auto reference = MakeMetric<ItkMetricType>(pair, samples, itkTransform);

  for (const ParametersType & parameters : { ownTransform->GetParameters(), MovedParameters(ownTransform, 0.05, 1.5),
                                             MovedParameters(ownTransform, -0.1, -3.0) })
  {
    const Evaluation mine = Evaluate(own.GetPointer(), ownTransform.GetPointer(), parameters);
    const Evaluation theirs = Evaluate(reference.GetPointer(), itkTransform.GetPointer(), parameters);
    EXPECT_LT(mine.value, 0.0);
    EXPECT_NEAR(mine.value, theirs.value, 1e-12 * std::abs(theirs.value));
    ASSERT_EQ(mine.derivative.Size(), 12u);
    ASSERT_EQ(theirs.derivative.Size(), 12u);
    const double size = theirs.derivative.magnitude();
    EXPECT_GT(size, 0.0);
    for (unsigned int parameter = 0; parameter < 12; ++parameter)
    {
      EXPECT_NEAR(mine.derivative[parameter], theirs.derivative[parameter], 1e-10 * size) << "parameter " << parameter;
    }
  }
}

namespace
{
/** The histogram ranges and bins that a Mattes metric found in Initialize(), opened to the test. */
struct HistogramRanges
{
  double fixedMin, fixedMax, fixedBinSize, fixedNormalizedMin;
  double movingMin, movingMax, movingBinSize, movingNormalizedMin;

  bool
  operator==(const HistogramRanges & other) const
  {
    return std::memcmp(this, &other, sizeof(HistogramRanges)) == 0;
  }
};

template <typename TMetric>
class RangeProbe : public TMetric
{
public:
  using Self = RangeProbe;
  using Pointer = itk::SmartPointer<Self>;
  itkNewMacro(Self);

  HistogramRanges
  Ranges() const
  {
    return { this->m_FixedImageTrueMin,       this->m_FixedImageTrueMax,       this->m_FixedImageBinSize,
             this->m_FixedImageNormalizedMin, this->m_MovingImageTrueMin,      this->m_MovingImageTrueMax,
             this->m_MovingImageBinSize,      this->m_MovingImageNormalizedMin };
  }
};
} // namespace

// The metric finds the histograms' ranges as ITK's does, to the bit: the fixed range over the sample points, the
// moving range over every voxel, whose extremes are put at the first and the last voxel of the buffer.
TEST_P(ReproducibleMattesMetricTest, FindsTheHistogramRangesOfItksMetric)
{
  const Pair pair = MakePair();
  const auto samples = MakeSamples(pair.fixed);
  auto *     voxels = pair.moving->GetBufferPointer();
  voxels[0] = -7.25f;
  voxels[pair.moving->GetBufferedRegion().GetNumberOfPixels() - 1] = 1234.5f;
  auto                  ownTransform = TransformType::New();
  auto                  itkTransform = TransformType::New();
  const auto            own = MakeMetric<RangeProbe<ReproducibleMetricType>>(pair, samples, ownTransform);
  const auto            reference = MakeMetric<RangeProbe<ItkMetricType>>(pair, samples, itkTransform);
  const HistogramRanges ranges = own->Ranges();
  EXPECT_EQ(ranges.movingMin, -7.25);
  EXPECT_EQ(ranges.movingMax, 1234.5);
  EXPECT_LT(ranges.fixedMax, 1234.5);
  EXPECT_TRUE(ranges == reference->Ranges());
}

// Every evaluation starts its work units' tables from zero: the same parameters give the same bits, with
// other parameters evaluated in between.
TEST_P(ReproducibleMattesMetricTest, RepeatedEvaluationsGiveTheSameBits)
{
  const Pair pair = MakePair();
  const auto samples = MakeSamples(pair.fixed);
  auto       transform = TransformType::New();
  transform->SetCenter(ImageType::PointType(23.0));
  const auto metric = MakeMetric<ReproducibleMetricType>(pair, samples, transform);

  const ParametersType here = MovedParameters(transform, 0.05, 1.5);
  const ParametersType there = MovedParameters(transform, -0.1, -3.0);
  const Evaluation     first = Evaluate(metric.GetPointer(), transform.GetPointer(), here);
  const Evaluation     between = Evaluate(metric.GetPointer(), transform.GetPointer(), there);
  const Evaluation     again = Evaluate(metric.GetPointer(), transform.GetPointer(), here);
  EXPECT_FALSE(SameBits(first, between));
  EXPECT_TRUE(SameBits(first, again));
}

namespace
{
/** The phantom pair with the moving grid turned by 0.2 rad about z: points near the fixed grid's edges map
 * outside the moving grid. */
Pair
MakeObliquePair()
{
  Pair                     pair = MakePair();
  ImageType::DirectionType oblique;
  oblique.SetIdentity();
  const double angle = 0.2;
  oblique(0, 0) = oblique(1, 1) = std::cos(angle);
  oblique(0, 1) = -std::sin(angle);
  oblique(1, 0) = std::sin(angle);
  pair.moving->SetDirection(oblique);
  return pair;
}

TransformType::Pointer
ShiftedBy(double x, double y, double z)
{
  auto                            shifted = TransformType::New();
  TransformType::OutputVectorType translation;
  translation[0] = x;
  translation[1] = y;
  translation[2] = z;
  shifted->Translate(translation);
  return shifted;
}

/** MakeMetric's metric with a shifted fixed transform and the masks given (or none). */
struct MaskedMetric
{
  ReproducibleMetricType::Pointer metric;
  TransformType::Pointer          fixedTransform;
  TransformType::Pointer          movingTransform;
};

MaskedMetric
MakeMaskedMetric(const Pair & pair, const PointSetType * samples, const itk::ImageMaskSpatialObject<3> * fixedMask,
                 const itk::ImageMaskSpatialObject<3> * movingMask)
{
  MaskedMetric made{ nullptr, ShiftedBy(1.25, -0.5, 0.75), TransformType::New() };
  made.movingTransform->SetCenter(ImageType::PointType(23.0));
  made.metric =
    MakeMetric<ReproducibleMetricType>(pair, samples, made.movingTransform, made.fixedTransform, fixedMask, movingMask);
  return made;
}

itk::ImageMaskSpatialObject<3>::Pointer
MakeFixedBall(const Pair & pair)
{
  return MakeBallMask(pair.fixed, ImageType::PointType(23.0), 20.0);
}

itk::ImageMaskSpatialObject<3>::Pointer
MakeMovingBall(const Pair & pair)
{
  return MakeBallMask(pair.moving, regtool_test::Point(30.0, 20.0, 23.0), 22.0);
}

const double EvaluationShifts[] = { 0.0, 1.5, -3.0 };
} // namespace

// With points of its own and central differences the metric takes the fixed values from its cache and
// evaluates the moving image its own way, with the bits of ITK's evaluation, which runs once the fixed
// transform's time moved on. The moving grid is oblique and the points reach the edges of the fixed grid:
// without masks, points mapped outside the moving grid are left out by the bounds check; with them, by the
// masks too.
TEST_P(ReproducibleMattesMetricTest, CachedFixedValuesGiveTheBitsOfItksEvaluation)
{
  const Pair pair = MakeObliquePair();
  const auto samples = MakeSamples(pair.fixed);
  const auto allPoints = samples->GetNumberOfPoints();
  struct MaskCase
  {
    const char *                            name;
    itk::ImageMaskSpatialObject<3>::Pointer fixedMask;
    itk::ImageMaskSpatialObject<3>::Pointer movingMask;
    SizeValueTypeRange                      validPoints;
    bool                                    nearestNeighbour;
  };
  const MaskCase cases[] = {
    { "no masks", nullptr, nullptr, { allPoints / 2, allPoints - 1 }, false },
    { "both masks", MakeFixedBall(pair), MakeMovingBall(pair), { allPoints / 10, allPoints / 2 }, false },
    // The linear interpolator is called directly; another one must still be called through its own function.
    { "nearest-neighbour moving interpolator", nullptr, nullptr, { allPoints / 2, allPoints - 1 }, true },
  };
  for (const MaskCase & maskCase : cases)
  {
    SCOPED_TRACE(maskCase.name);
    const MaskedMetric cached = MakeMaskedMetric(pair, samples, maskCase.fixedMask, maskCase.movingMask);
    const MaskedMetric touched = MakeMaskedMetric(pair, samples, maskCase.fixedMask, maskCase.movingMask);
    if (maskCase.nearestNeighbour)
    {
      for (const MaskedMetric * made : { &cached, &touched })
      {
        made->metric->SetMovingInterpolator(itk::NearestNeighborInterpolateImageFunction<ImageType, double>::New());
        made->metric->Initialize();
      }
    }
    touched.fixedTransform->Modified();
    ASSERT_TRUE(cached.metric->UsesSampledPointCache());
    ASSERT_FALSE(touched.metric->UsesSampledPointCache());

    // A value alone, before any derivative was asked for (the derivative table does not exist yet).
    const ParametersType moved = MovedParameters(cached.movingTransform, 0.04, 1.0);
    cached.movingTransform->SetParameters(moved);
    touched.movingTransform->SetParameters(moved);
    const double fastValue = cached.metric->GetValue();
    const double itksValue = touched.metric->GetValue();
    EXPECT_EQ(std::memcmp(&fastValue, &itksValue, sizeof(double)), 0) << fastValue << " against " << itksValue;

    for (const double shift : EvaluationShifts)
    {
      const ParametersType parameters = MovedParameters(cached.movingTransform, 0.04 * shift, shift);
      const Evaluation     fast = Evaluate(cached.metric.GetPointer(), cached.movingTransform.GetPointer(), parameters);
      const auto           fastPoints = cached.metric->GetNumberOfValidPoints();
      const Evaluation itks = Evaluate(touched.metric.GetPointer(), touched.movingTransform.GetPointer(), parameters);
      EXPECT_TRUE(SameBits(fast, itks)) << "shift " << shift << ": " << fast.value << " against " << itks.value;
      EXPECT_EQ(fastPoints, touched.metric->GetNumberOfValidPoints());
      EXPECT_GE(fastPoints, maskCase.validPoints.first) << "shift " << shift;
      EXPECT_LE(fastPoints, maskCase.validPoints.second) << "shift " << shift;
    }
    EXPECT_EQ(cached.metric->GetNumberOfEvaluationsFromCache(), 1 + std::size(EvaluationShifts));
    EXPECT_EQ(touched.metric->GetNumberOfEvaluationsFromCache(), 0u);
  }
}

// The work units run one after the other on the calling thread give the bits of the same work units on ITK's
// threads, through the fast evaluation and through ITK's (after the fixed transform was touched), with masks;
// and back on ITK's threads the metric gives them again.
TEST_P(ReproducibleMattesMetricTest, SerialWorkUnitsGiveTheBitsOfThreadedOnes)
{
  const Pair pair = MakeObliquePair();
  const auto samples = MakeSamples(pair.fixed);
  for (const bool itksEvaluation : { false, true })
  {
    SCOPED_TRACE(itksEvaluation ? "ITK's evaluation" : "fast evaluation");
    const MaskedMetric threaded = MakeMaskedMetric(pair, samples, MakeFixedBall(pair), MakeMovingBall(pair));
    const MaskedMetric serial = MakeMaskedMetric(pair, samples, MakeFixedBall(pair), MakeMovingBall(pair));
    serial.metric->SerialWorkUnitsOn();
    if (itksEvaluation)
    {
      threaded.fixedTransform->Modified();
      serial.fixedTransform->Modified();
    }
    ASSERT_EQ(serial.metric->UsesSampledPointCache(), !itksEvaluation);
    for (const bool serialWorkUnits : { true, false })
    {
      serial.metric->SetSerialWorkUnits(serialWorkUnits);
      EXPECT_EQ(serial.metric->GetSerialWorkUnits(), serialWorkUnits);
      for (const double shift : EvaluationShifts)
      {
        const ParametersType parameters = MovedParameters(serial.movingTransform, 0.04 * shift, shift);
        const Evaluation mine = Evaluate(serial.metric.GetPointer(), serial.movingTransform.GetPointer(), parameters);
        const Evaluation theirs =
          Evaluate(threaded.metric.GetPointer(), threaded.movingTransform.GetPointer(), parameters);
        EXPECT_TRUE(SameBits(mine, theirs))
          << "serial " << serialWorkUnits << ", shift " << shift << ": " << mine.value << " against " << theirs.value;
        EXPECT_EQ(serial.metric->GetNumberOfValidPoints(), threaded.metric->GetNumberOfValidPoints());
      }
    }
  }
}

namespace
{
struct WorkUnitCall
{
  itk::ThreadIdType workUnit;
  itk::ThreadIdType numberOfWorkUnits;
  std::thread::id   thread;
};

struct WorkUnitCalls
{
  std::vector<WorkUnitCall> calls;
  itk::ThreadIdType         failingUnit{ 99 };
};

ITK_THREAD_RETURN_FUNCTION_CALL_CONVENTION
RecordWorkUnit(void * argument)
{
  const auto * info = static_cast<itk::MultiThreaderBase::WorkUnitInfo *>(argument);
  auto *       calls = static_cast<WorkUnitCalls *>(info->UserData);
  calls->calls.push_back({ info->WorkUnitID, info->NumberOfWorkUnits, std::this_thread::get_id() });
  if (info->WorkUnitID == calls->failingUnit)
  {
    throw std::runtime_error("work unit failed");
  }
  return ITK_THREAD_RETURN_DEFAULT_VALUE;
}
} // namespace

// The serial multithreader runs every work unit once, in order, on the calling thread, each told how many there
// are; a unit that throws ends the execution there.
TEST(SerialMultiThreader, RunsTheWorkUnitsInOrderOnTheCallingThread)
{
  auto          threader = itk::SerialMultiThreader::New();
  WorkUnitCalls record;
  threader->SetNumberOfWorkUnits(5);
  threader->SetSingleMethod(RecordWorkUnit, &record);
  threader->SingleMethodExecute();
  ASSERT_EQ(record.calls.size(), 5u);
  for (itk::ThreadIdType unit = 0; unit < 5; ++unit)
  {
    EXPECT_EQ(record.calls[unit].workUnit, unit);
    EXPECT_EQ(record.calls[unit].numberOfWorkUnits, 5u);
    EXPECT_EQ(record.calls[unit].thread, std::this_thread::get_id());
  }

  record = WorkUnitCalls{};
  record.failingUnit = 2;
  EXPECT_THROW(threader->SingleMethodExecute(), std::runtime_error);
  EXPECT_EQ(record.calls.size(), 3u);
  EXPECT_THROW(itk::SerialMultiThreader::New()->SingleMethodExecute(), itk::ExceptionObject);
}

// With ITK's rigid transform, alone or as the only transform of a composite (as the registration gives it to
// the metric), the metric computes the Jacobian's sines and cosines once per evaluation: value and derivative are
// those of ITK's evaluation to the bit, with the rotations in either order, at rotations about every axis.
TEST_P(ReproducibleMattesMetricTest, TheRigidTransformsJacobianGivesTheBitsOfItksEvaluation)
{
  using EulerType = itk::Euler3DTransform<double>;
  const Pair pair = MakeObliquePair();
  const auto samples = MakeSamples(pair.fixed);
  for (const bool zyx : { false, true })
  {
    for (const bool inComposite : { false, true })
    {
      SCOPED_TRACE(std::string(zyx ? "ZYX" : "ZXY") + (inComposite ? ", in a composite" : ", alone"));
      std::vector<EulerType::Pointer>              rotations;
      std::vector<ReproducibleMetricType::Pointer> metrics;
      std::vector<TransformType::Pointer>          fixedTransforms;
      for (int made = 0; made < 2; ++made)
      {
        auto euler = EulerType::New();
        euler->SetComputeZYX(zyx);
        euler->SetCenter(ImageType::PointType(23.0));
        itk::Transform<double, 3, 3>::Pointer moving = euler;
        if (inComposite)
        {
          auto composite = itk::CompositeTransform<double, 3>::New();
          composite->AddTransform(euler);
          moving = composite;
        }
        fixedTransforms.push_back(TransformType::New());
        metrics.push_back(MakeMetric<ReproducibleMetricType>(pair, samples, moving, fixedTransforms.back()));
        rotations.push_back(euler);
      }
      // The second metric's fixed transform moved on: it evaluates the ITK way.
      fixedTransforms[1]->Modified();
      ASSERT_TRUE(metrics[0]->UsesSampledPointCache());
      ASSERT_FALSE(metrics[1]->UsesSampledPointCache());
      for (const double step : { 0.0, 1.0, -2.0 })
      {
        Evaluation evaluations[2];
        for (int made = 0; made < 2; ++made)
        {
          rotations[made]->SetRotation(0.03 * step, -0.05 * step, 0.04 * step);
          EulerType::OutputVectorType translation;
          translation.Fill(0.75 * step);
          rotations[made]->SetTranslation(translation);
          metrics[made]->GetValueAndDerivative(evaluations[made].value, evaluations[made].derivative);
        }
        ASSERT_EQ(evaluations[0].derivative.Size(), 6u);
        EXPECT_GT(evaluations[0].derivative.magnitude(), 0.0);
        EXPECT_TRUE(SameBits(evaluations[0], evaluations[1]))
          << "step " << step << ": " << evaluations[0].value << " against " << evaluations[1].value;
      }
    }
  }
}

// A fixed transform, mask or mask image replaced or modified after Initialize() sends the metric back to ITK's
// evaluation, which gives what a metric initialized with the new objects gives from its cache.
TEST_P(ReproducibleMattesMetricTest, FallsBackToItksEvaluationWhenTheFixedSideChanges)
{
  const Pair pair = MakeObliquePair();
  const auto samples = MakeSamples(pair.fixed);
  // Made before the metrics, so that its modification time is older than theirs: only its identity tells.
  const auto earlierTransform = ShiftedBy(1.25, -0.5, 0.75);
  struct Change
  {
    const char *                              name;
    bool                                      withoutFixedMaskAfter;
    std::function<void(const MaskedMetric &)> apply;
  };
  const Change changes[] = {
    { "fixed transform replaced by an equal, older one", false,
      [&earlierTransform](const MaskedMetric & made) { made.metric->SetFixedTransform(earlierTransform); } },
    { "fixed transform modified", false, [](const MaskedMetric & made) { made.fixedTransform->Modified(); } },
    { "fixed mask removed", true,
      [](const MaskedMetric & made)
      { made.metric->SetFixedImageMask(static_cast<const ItkMetricType::FixedImageMaskType *>(nullptr)); } },
    { "fixed mask's image modified", false,
      [](const MaskedMetric & made)
      {
        const auto *mask = dynamic_cast<const itk::ImageMaskSpatialObject<3> *>(made.metric->GetFixedImageMask());
        ASSERT_NE(mask, nullptr);
        mask->GetImage()->Modified();
      } },
  };
  for (const Change & change : changes)
  {
    SCOPED_TRACE(change.name);
    const MaskedMetric changed = MakeMaskedMetric(pair, samples, MakeFixedBall(pair), MakeMovingBall(pair));
    ASSERT_TRUE(changed.metric->UsesSampledPointCache());
    change.apply(changed);
    EXPECT_FALSE(changed.metric->UsesSampledPointCache());
    const MaskedMetric fresh = MakeMaskedMetric(
      pair, samples, change.withoutFixedMaskAfter ? nullptr : MakeFixedBall(pair).GetPointer(), MakeMovingBall(pair));
    ASSERT_TRUE(fresh.metric->UsesSampledPointCache());

    for (const double shift : EvaluationShifts)
    {
      const ParametersType parameters = MovedParameters(fresh.movingTransform, 0.04 * shift, shift);
      const Evaluation itks = Evaluate(changed.metric.GetPointer(), changed.movingTransform.GetPointer(), parameters);
      const Evaluation fast = Evaluate(fresh.metric.GetPointer(), fresh.movingTransform.GetPointer(), parameters);
      EXPECT_TRUE(SameBits(itks, fast)) << "shift " << shift << ": " << itks.value << " against " << fast.value;
    }
    EXPECT_EQ(changed.metric->GetNumberOfEvaluationsFromCache(), 0u);
  }
}

// One thread, the default two, and an odd count: ITK makes several work units a thread.
INSTANTIATE_TEST_SUITE_P(Threads, ReproducibleMattesMetricTest, ::testing::Values(1u, 2u, 3u));
