/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateRegistrationMethod_hxx
#define itkAccurateRegistrationMethod_hxx

#include "itkAccurateRegistrationMethod.h"
#include "itkBinShrinkImageFilter.h"
#include "itkCenteredTransformInitializer.h"
#include "itkCommand.h"
#include "itkImageRegistrationMethodv4.h"
#include "itkMath.h"
#include "itkMersenneTwisterRandomVariateGenerator.h"
#include "itkRegistrationParameterScalesFromPhysicalShift.h"
#include "itkShrinkImageFilter.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"
#include "itkWindowConvergenceMonitoringFunction.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

namespace itk
{
template <typename TImage>
AccurateRegistrationMethod<TImage>::AccurateRegistrationMethod()
  : m_SmoothingSigmas{ 4.0, 2.0, 0.0 }
  , m_VirtualSpacings{ 8.0, 4.0, 2.0 }
  , m_NumberOfSamples{ 2000, 6000, 30000 }
  , m_MaximumSteps{ 8.0, 3.0, 1.0 }
  , m_MinimumSteps{ 0.1, 0.02, 0.002 }
  , m_FlatSampleRates{ 1.0, 0.1, 0.1 }
{
  m_StartingRotations.push_back(RotationType(0.0));
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    for (const double angle : { 15.0, -15.0 })
    {
      RotationType rotation(0.0);
      rotation[axis] = angle;
      m_StartingRotations.push_back(rotation);
    }
  }
  this->SetMethodName("Accurate");
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::Initialize()
{
  Superclass::Initialize();
  const auto numberOfLevels = m_SmoothingSigmas.size();
  if (numberOfLevels == 0)
  {
    itkExceptionMacro(<< "SmoothingSigmas must have one entry per level, and there must be at least one level");
  }
  if (m_VirtualSpacings.size() != numberOfLevels || m_NumberOfSamples.size() != numberOfLevels ||
      m_MaximumSteps.size() != numberOfLevels || m_MinimumSteps.size() != numberOfLevels ||
      m_FlatSampleRates.size() != numberOfLevels)
  {
    itkExceptionMacro(<< "SmoothingSigmas, VirtualSpacings, NumberOfSamples, MaximumSteps, MinimumSteps and "
                         "FlatSampleRates must have one entry per level; they have "
                      << numberOfLevels << ", " << m_VirtualSpacings.size() << ", " << m_NumberOfSamples.size() << ", "
                      << m_MaximumSteps.size() << ", " << m_MinimumSteps.size() << " and " << m_FlatSampleRates.size());
  }
  for (const double rate : m_FlatSampleRates)
  {
    if (!(rate > 0.0 && rate <= 1.0))
    {
      itkExceptionMacro(<< "FlatSampleRates must lie in (0, 1]; one is " << rate);
    }
  }
  if (!(m_EdgeQuantile >= 0.0 && m_EdgeQuantile <= 1.0))
  {
    itkExceptionMacro(<< "EdgeQuantile must lie in [0, 1]; it is " << m_EdgeQuantile);
  }
  if (m_StartingRotations.empty())
  {
    itkExceptionMacro(<< "StartingRotations must hold at least one rotation");
  }
  if (!(m_FinestLevelSampleFraction >= 0.0 && m_FinestLevelSampleFraction <= 1.0))
  {
    itkExceptionMacro(<< "FinestLevelSampleFraction must lie in [0, 1]; it is " << m_FinestLevelSampleFraction);
  }
  if (m_NumberOfStartComparisonLevels == 0)
  {
    itkExceptionMacro(<< "NumberOfStartComparisonLevels must be at least 1");
  }
}

template <typename TImage>
template <typename TFilter>
auto
AccurateRegistrationMethod<TImage>::UpdateAndDisconnect(TFilter * filter) -> ImagePointer
{
  filter->Update();
  ImagePointer output = filter->GetOutput();
  output->DisconnectPipeline();
  return output;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::SmoothAndShrink(ImageType * image, double sigma, double spacing) -> ImagePointer
{
  using ShrinkerType = BinShrinkImageFilter<ImageType, ImageType>;
  using SmootherType = SmoothingRecursiveGaussianImageFilter<ImageType, ImageType>;

  // Averaging bins of f voxels first is a smoothing too, of variance (f * f - 1) / 12 voxels squared per
  // axis: the Gaussian then adds what it lacks, on f * f * f times fewer voxels.
  ImagePointer            result = image;
  const ShrinkFactorsType factors = Superclass::ShrinkFactorsForSpacing(image, spacing, SmallestLevelExtent);
  if (factors != ShrinkFactorsType(1u))
  {
    auto shrinker = ShrinkerType::New();
    shrinker->SetInput(image);
    shrinker->SetShrinkFactors(factors);
    result = UpdateAndDisconnect(shrinker.GetPointer());
  }
  typename SmootherType::SigmaArrayType sigmas;
  bool                                  smooth = false;
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    const double binSpacing = image->GetSpacing()[axis];
    const double binVariance =
      (static_cast<double>(factors[axis] * factors[axis]) - 1.0) / 12.0 * binSpacing * binSpacing;
    sigmas[axis] = std::sqrt(std::max(0.0, sigma * sigma - binVariance));
    smooth = smooth || sigmas[axis] > 0.0;
  }
  if (smooth)
  {
    auto smoother = SmootherType::New();
    smoother->SetInput(result);
    smoother->SetSigmaArray(sigmas);
    result = UpdateAndDisconnect(smoother.GetPointer());
  }
  return result;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::BuildPyramid() -> std::vector<LevelImages>
{
  const auto               numberOfLevels = m_SmoothingSigmas.size();
  std::vector<LevelImages> levels(numberOfLevels);
  ImagePointer             fixed = this->GetFixedImage();
  ImagePointer             moving = this->GetMovingImage();
  double                   sigmaSoFar = 0.0;
  // Finest level first: each coarser level is made from the one below it, smoothed by what its sigma
  // lacks, so that only the finest level's work is done on the full-size images.
  for (auto level = numberOfLevels; level-- > 0;)
  {
    const double sigma = m_SmoothingSigmas[level];
    const double extraSigma = sigma > sigmaSoFar ? std::sqrt(sigma * sigma - sigmaSoFar * sigmaSoFar) : 0.0;
    // A level is sampled at about its sigma: a Gaussian of one voxel leaves nothing finer to hold.
    fixed = SmoothAndShrink(fixed, extraSigma, m_SpacingPerSigma * sigma);
    moving = SmoothAndShrink(moving, extraSigma, m_SpacingPerSigma * sigma);
    sigmaSoFar = std::max(sigma, sigmaSoFar);
    levels[level].Fixed = fixed;
    levels[level].Moving = moving;
    levels[level].VirtualShrinkFactors =
      Superclass::ShrinkFactorsForSpacing(fixed, m_VirtualSpacings[level], SmallestLevelExtent);
  }
  return levels;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::DrawSamples(const ImageType * image, SizeValueType numberOfSamples,
                                                double flatSampleRate, int seed) const -> SamplePointsPointer
{
  using GeneratorType = Statistics::MersenneTwisterRandomVariateGenerator;

  auto generator = GeneratorType::New();
  generator->SetSeed(static_cast<GeneratorType::IntegerType>(seed));
  const auto & region = image->GetLargestPossibleRegion();
  const auto * mask = this->GetFixedImageMask();

  // A candidate: uniform over the image's extent; false when it falls outside the fixed mask.
  const auto drawCandidate = [&](ContinuousIndexType & index)
  {
    for (unsigned int axis = 0; axis < ImageDimension; ++axis)
    {
      const double start = static_cast<double>(region.GetIndex()[axis]) - 0.5;
      index[axis] = generator->GetUniformVariate(start, start + static_cast<double>(region.GetSize()[axis]));
    }
    if (mask == nullptr)
    {
      return true;
    }
    typename ImageType::PointType point;
    image->TransformContinuousIndexToPhysicalPoint(index, point);
    return mask->IsInsideInWorldSpace(point);
  };
  // Candidates inside the mask that `accept` keeps, until there are `count` of them or the attempts run out.
  const auto drawPoints = [&](SizeValueType count, SizeValueType maximumAttempts, const auto & accept)
  {
    std::vector<ContinuousIndexType> drawn;
    drawn.reserve(count);
    ContinuousIndexType index;
    for (SizeValueType attempt = 0; attempt < maximumAttempts && drawn.size() < count; ++attempt)
    {
      if (drawCandidate(index) && accept(index))
      {
        drawn.push_back(index);
      }
    }
    return drawn;
  };

  // Edge weighting: a candidate is kept with the chance flatSampleRate where the image is flat, rising with
  // its gradient to 1 at the EdgeQuantile of the gradients at uniform points. The metric's derivative comes
  // from the points where the images have structure; on the fine levels, most uniform points fall on
  // background or in tissue of one intensity, and add their cost and sampling noise but little of the
  // alignment's signal. The weight depends on the fixed image alone, so the images still agree best where
  // they are aligned.
  auto interpolator = LinearInterpolatorType::New();
  interpolator->SetInputImage(image);
  const auto gradientLength = [&interpolator](const ContinuousIndexType & index)
  { return GradientLength(*interpolator, index); };
  double edgeGradient = 0.0;
  if (flatSampleRate < 1.0)
  {
    const auto          everyPoint = [](const ContinuousIndexType &) { return true; };
    std::vector<double> pilot;
    for (const auto & index : drawPoints(NumberOfEdgePilotPoints, 50 * NumberOfEdgePilotPoints, everyPoint))
    {
      pilot.push_back(gradientLength(index));
    }
    if (!pilot.empty())
    {
      const auto position = static_cast<std::size_t>(m_EdgeQuantile * static_cast<double>(pilot.size() - 1));
      std::nth_element(pilot.begin(), pilot.begin() + position, pilot.end());
      edgeGradient = pilot[position];
    }
  }
  // Enough attempts for a small mask whose points are mostly flat too.
  const auto maximumAttempts = static_cast<SizeValueType>(50.0 * static_cast<double>(numberOfSamples) / flatSampleRate);

  // A candidate is kept where a uniform variate falls below its chance. The chance is never below the flat rate:
  // a variate below it keeps the candidate whatever its gradient, which then need not be measured.
  const auto keptWithVariate = [&](const ContinuousIndexType & index, double variate)
  {
    return variate < flatSampleRate ||
           variate < flatSampleRate + (1.0 - flatSampleRate) * std::min(1.0, gradientLength(index) / edgeGradient);
  };
  // The candidates and their variates are drawn in batches, in the generator's order, then kept or left in that
  // order until there are enough: the points are those of drawing and deciding one candidate after the other.
  // A batch drawn on past the last point kept only moves on the generator, which draws nothing after it. The
  // gradients read the image at places far apart: the voxels of the candidate PrefetchDistance places on are
  // asked for while one is measured.
  const auto drawWeighted = [&]
  {
    std::vector<ContinuousIndexType>                    drawn;
    std::vector<std::pair<ContinuousIndexType, double>> batch;
    drawn.reserve(numberOfSamples);
    const auto prefetch = [&](std::size_t candidate)
    {
      if (candidate < batch.size() && !(batch[candidate].second < flatSampleRate))
      {
        PrefetchGradientNeighbourhood(*image, batch[candidate].first);
      }
    };
    SizeValueType attempt = 0;
    while (drawn.size() < numberOfSamples && attempt < maximumAttempts)
    {
      batch.clear();
      const auto wanted = std::min<SizeValueType>(MaximumSampleBatch, 2 * (numberOfSamples - drawn.size()) + 16);
      for (; attempt < maximumAttempts && batch.size() < wanted; ++attempt)
      {
        ContinuousIndexType index;
        if (drawCandidate(index))
        {
          batch.emplace_back(index, generator->GetUniformVariate(0.0, 1.0));
        }
      }
      for (std::size_t candidate = 0; candidate < PrefetchDistance; ++candidate)
      {
        prefetch(candidate);
      }
      for (std::size_t candidate = 0; candidate < batch.size() && drawn.size() < numberOfSamples; ++candidate)
      {
        prefetch(candidate + PrefetchDistance);
        if (keptWithVariate(batch[candidate].first, batch[candidate].second))
        {
          drawn.push_back(batch[candidate].first);
        }
      }
    }
    return drawn;
  };

  // Where most of the image is flat to the last bit (the edge gradient is 0), every candidate is kept. The
  // points are visited in raster order of the voxels they fall in: the metric then reads both images' memory in
  // order instead of at random.
  const auto                       everyCandidate = [](const ContinuousIndexType &) { return true; };
  std::vector<ContinuousIndexType> indices =
    edgeGradient > 0.0 ? drawWeighted() : drawPoints(numberOfSamples, maximumAttempts, everyCandidate);
  if (indices.empty())
  {
    itkExceptionMacro(<< "No sample point falls inside the fixed image mask");
  }
  const auto rasterKey = [](const ContinuousIndexType & index)
  {
    std::array<double, ImageDimension> key;
    for (unsigned int axis = 0; axis < ImageDimension; ++axis)
    {
      const unsigned int reversed = ImageDimension - 1 - axis;
      key[axis] = axis + 1 < ImageDimension ? std::floor(index[reversed] + 0.5) : index[reversed];
    }
    return key;
  };
  std::stable_sort(indices.begin(), indices.end(),
                   [&rasterKey](const ContinuousIndexType & first, const ContinuousIndexType & second)
                   { return rasterKey(first) < rasterKey(second); });

  auto samples = SamplePointsType::New();
  auto points = SamplePointsType::PointsContainer::New();
  points->Reserve(indices.size());
  for (std::size_t position = 0; position < indices.size(); ++position)
  {
    typename SamplePointsType::PointType point;
    image->TransformContinuousIndexToPhysicalPoint(indices[position], point);
    points->SetElement(position, point);
  }
  samples->SetPoints(points);
  return samples;
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::PrefetchGradientNeighbourhood(const ImageType &           image,
                                                                  const ContinuousIndexType & index)
{
  // The central differences interpolate at the index moved by one voxel either way along each axis: the voxels
  // from one below the index's to two above along that axis, and its own and the next along the others.
  const auto &    region = image.GetBufferedRegion();
  const auto *    strides = image.GetOffsetTable();
  OffsetValueType centre = 0;
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    const double lowest = std::floor(index[axis]) - 1.0;
    const auto   start = static_cast<double>(region.GetIndex(axis));
    if (!(lowest >= start && lowest + 3.0 < start + static_cast<double>(region.GetSize(axis))))
    {
      return; // near an edge, where the reads are few
    }
    centre += (static_cast<OffsetValueType>(lowest) + 1 - region.GetIndex(axis)) * strides[axis];
  }
  const auto * const voxels = image.GetBufferPointer() + centre;
  // Rows along the first axis: for each other axis, the four rows across it beside the two of the index, and the
  // two by two rows of the first axis's own neighbours.
  for (unsigned int across = 1; across < ImageDimension; ++across)
  {
    for (OffsetValueType step = -1; step <= 2; ++step)
    {
      for (OffsetValueType other = 0; other <= 1; ++other)
      {
        OffsetValueType row = step * strides[across];
        for (unsigned int axis = 1; axis < ImageDimension; ++axis)
        {
          row += axis != across ? other * strides[axis] : 0;
        }
        __builtin_prefetch(voxels + row - 1);
        __builtin_prefetch(voxels + row + 2);
      }
    }
  }
}

template <typename TImage>
double
AccurateRegistrationMethod<TImage>::GradientLength(const LinearInterpolatorType & interpolator,
                                                   const ContinuousIndexType &    index)
{
  // CentralDifferenceImageFunction::EvaluateAtContinuousIndex for scalar pixels, step for step: the neighbour
  // index moves by +1, -2 and +1 along each axis in turn, so that its rounding is ITK's too.
  const ImageType * const                 image = interpolator.GetInputImage();
  const auto &                            region = image->GetBufferedRegion();
  const auto &                            size = region.GetSize();
  const auto &                            start = region.GetIndex();
  CovariantVector<double, ImageDimension> derivative;
  ContinuousIndexType                     neighbour = index;
  for (unsigned int dim = 0; dim < ImageDimension; ++dim)
  {
    if (index[dim] < static_cast<double>(start[dim] + 1) ||
        index[dim] > static_cast<double>(start[dim] + static_cast<OffsetValueType>(size[dim]) - 2))
    {
      derivative[dim] = 0.0;
      continue;
    }
    neighbour[dim] += 1.0;
    derivative[dim] = interpolator.LinearInterpolatorType::EvaluateAtContinuousIndex(neighbour);
    neighbour[dim] -= 2.0;
    derivative[dim] -= interpolator.LinearInterpolatorType::EvaluateAtContinuousIndex(neighbour);
    derivative[dim] *= 0.5 / image->GetSpacing()[dim];
    neighbour[dim] += 1.0;
  }
  CovariantVector<double, ImageDimension> oriented;
  image->TransformLocalVectorToPhysicalVector(derivative, oriented);
  return oriented.GetNorm();
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::DrawLevelSamples(const LevelImages & level, unsigned int levelNumber) const
  -> SamplePointsPointer
{
  return this->DrawSamples(level.Fixed, m_NumberOfSamplesDrawn[levelNumber], m_FlatSampleRates[levelNumber],
                           m_Seed + 1 + static_cast<int>(levelNumber));
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::VirtualDomain(const LevelImages & level) -> ImagePointer
{
  // The information of ShrinkImageFilter's output, which ImageRegistrationMethodv4 computes from a copy of the
  // fixed image's; the buffered region is the whole, as on an updated image, but nothing is allocated.
  auto shrinker = ShrinkImageFilter<ImageType, ImageType>::New();
  shrinker->SetInput(level.Fixed);
  shrinker->SetShrinkFactors(level.VirtualShrinkFactors);
  shrinker->UpdateOutputInformation();
  auto domain = ImageType::New();
  domain->CopyInformation(shrinker->GetOutput());
  domain->SetRegions(shrinker->GetOutput()->GetLargestPossibleRegion());
  return domain;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::StartDrawingLevelSamples(const std::vector<LevelImages> & pyramid) const
  -> LevelSamples
{
  // The finer levels' points are drawn while the starts are searched on the coarsest level, whose few points
  // leave the threads idle much of the time, and whose images are the only ones the search reads; each level
  // waits only for its own draw. Every draw has a seed and a generator of its own, so the points are the same
  // whenever, and on whichever thread, they are drawn.
  LevelSamples                      samples;
  std::promise<SamplePointsPointer> coarsest;
  coarsest.set_value(this->DrawLevelSamples(pyramid[0], 0));
  samples.push_back(coarsest.get_future().share());
  for (unsigned int level = 1; level < pyramid.size(); ++level)
  {
    const auto draw = [this, &pyramid, level] { return this->DrawLevelSamples(pyramid[level], level); };
    std::future<SamplePointsPointer> drawn;
    try
    {
      drawn = std::async(this->GetNumberOfWorkUnits() > 1 ? std::launch::async : std::launch::deferred, draw);
    }
    catch (const std::system_error &)
    {
      drawn = std::async(std::launch::deferred, draw);
    }
    samples.push_back(drawn.share());
  }
  return samples;
}

template <typename TImage>
bool
AccurateRegistrationMethod<TImage>::HasLevelledOff(double convergenceValue, double minimumConvergenceValue)
{
  // ITK's convergence value is the metric's fall across the window. A window over which the metric rose
  // (a step that went astray, on a level whose points leave the moving image's edge) gives a value below
  // zero: taken as levelled off, it would end a search that is still far from its optimum.
  return std::abs(convergenceValue) <= minimumConvergenceValue;
}

template <typename TImage>
template <typename TTransform>
double
AccurateRegistrationMethod<TImage>::RunLevel(TTransform * transform, const LevelImages & sharedLevel,
                                             unsigned int levelNumber, const char * stageName, SizeValueType iterations,
                                             const SamplePointsType * samples, RunRecording * recording)
{
  using RegistrationType = ImageRegistrationMethodv4<ImageType, ImageType, TTransform>;
  using ScalesEstimatorType = RegistrationParameterScalesFromPhysicalShift<MetricType>;

  // A run beside others reads images of its own, which share the level's voxels: ITK's pipeline sets the
  // requested region of every image a registration reads.
  const LevelImages level = recording != nullptr ? ShareLevelImages(sharedLevel) : sharedLevel;
  const StageRun    begun{ stageName, levelNumber, level.VirtualShrinkFactors, 0, 0.0, {} };
  RecordedRun *     recorded = nullptr;
  if (recording != nullptr)
  {
    recording->push_back(RecordedRun{ begun, {}, false });
    recorded = &recording->back();
  }
  else
  {
    this->TellOfRunBeginning(begun);
  }

  auto metric = MetricType::New();
  metric->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  // Derivatives by central differences at the sample points: no gradient image of the level is made.
  metric->SetUseFixedImageGradientFilter(false);
  metric->SetUseMovingImageGradientFilter(false);
  metric->SetFixedImageMask(this->GetFixedImageMask());
  metric->SetMovingImageMask(this->GetMovingImageMask());
  // A run beside others has a thread of its own.
  metric->SetSerialWorkUnits(recording != nullptr || samples->GetNumberOfPoints() < m_NumberOfSamplesToThread);

  auto scalesEstimator = ScalesEstimatorType::New();
  scalesEstimator->SetMetric(metric);
  scalesEstimator->SetTransformForward(true);
  // The shifts are measured at the level's sample points: without points of its own the estimator draws
  // random ones for some transforms, from a generator that no seed fixes.
  scalesEstimator->SetVirtualDomainPointSet(samples);

  auto optimizer = OptimizerType::New();
  optimizer->SetScalesEstimator(scalesEstimator);
  optimizer->SetDoEstimateLearningRateOnce(true);
  optimizer->SetDoEstimateLearningRateAtEachIteration(false);
  optimizer->SetMaximumStepSizeInPhysicalUnits(m_MaximumSteps[levelNumber]);
  optimizer->SetNumberOfIterations(iterations);
  optimizer->SetRelaxationFactor(m_RelaxationFactor);
  optimizer->SetGradientMagnitudeTolerance(1e-12);
  optimizer->SetMinimumStepLength(0.0);
  optimizer->SetReturnBestParametersAndValue(true);
  // The metric adds up its work units' sums in a fixed order (ReproducibleMattesMutualInformationImageToImageMetricv4),
  // so that every run with the same threads gives the same bits; the optimizer's work on the parameters is
  // small, and one work unit keeps its sums in one order too.
  optimizer->SetNumberOfWorkUnits(1);

  // The first step's length is known once the optimizer has estimated it from the physical shifts:
  // the search ends when the step has shrunk to MinimumSteps of the level's MaximumSteps, or when the
  // metric's values over the last ConvergenceWindowSize iterations have levelled off.
  const double relativeMinimumStep = m_MinimumSteps[levelNumber] / m_MaximumSteps[levelNumber];
  const double minimumConvergenceValue =
    levelNumber + 1 == this->GetNumberOfLevels() ? m_FinestLevelMinimumConvergenceValue : m_MinimumConvergenceValue;
  auto convergence = Function::WindowConvergenceMonitoringFunction<double>::New();
  convergence->SetWindowSize(m_ConvergenceWindowSize);
  auto observer = FunctionCommand::New();
  // The optimizer holds its observer: a smart pointer to it in the observer would keep both, and with them
  // the metric, its tables and the level's images, alive after the run.
  OptimizerType * const running = optimizer.GetPointer();
  observer->SetCallback(
    [this, running, convergence, relativeMinimumStep, minimumConvergenceValue, recorded](const EventObject &)
    {
      if (running->GetCurrentIteration() == 0)
      {
        running->SetMinimumStepLength(running->GetLearningRate() * relativeMinimumStep);
      }
      const double value = running->GetValue();
      if (recorded != nullptr)
      {
        recorded->IterationValues.push_back(value);
      }
      else
      {
        this->TellOfIteration(running->GetCurrentIteration() + 1, value);
      }
      convergence->AddEnergyValue(value);
      if (m_ConvergenceWindowSize > 0 && HasLevelledOff(convergence->GetConvergenceValue(), minimumConvergenceValue))
      {
        running->StopOptimization();
      }
    });
  optimizer->AddObserver(IterationEvent(), observer);

  auto registration = RegistrationType::New();
  registration->SetFixedImage(level.Fixed);
  registration->SetMovingImage(level.Moving);
  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInitialTransform(transform);
  registration->InPlaceOn();
  registration->SetNumberOfLevels(1);
  // The level's virtual domain, made from the geometry alone: the registration would allocate an image the
  // size of the level's fixed image and shrink it, to the same geometry (a factor of 1 keeps it).
  metric->SetVirtualDomainFromImage(VirtualDomain(level).GetPointer());
  registration->SetShrinkFactorsPerDimension(0, ShrinkFactorsType(1u));
  typename RegistrationType::SmoothingSigmasArrayType sigmas(1);
  sigmas.Fill(0.0);
  registration->SetSmoothingSigmasPerLevel(sigmas);
  // The metric keeps the level's own sample points: the registration draws none.
  registration->SetMetricSamplingStrategy(RegistrationType::MetricSamplingStrategyEnum::NONE);
  metric->SetFixedSampledPointSet(samples);
  metric->SetUseSampledPointSet(true);
  registration->Update();

  StageRun run{ stageName,
                levelNumber,
                level.VirtualShrinkFactors,
                optimizer->GetCurrentIteration(),
                optimizer->GetValue(),
                optimizer->GetStopConditionDescription() };
  if (recorded != nullptr)
  {
    recorded->Run = run;
    recorded->Ended = true;
  }
  else
  {
    this->TellOfRun(run);
  }
  return run.MetricValue;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::ShareLevelImages(const LevelImages & level) -> LevelImages
{
  const auto share = [](const ImageType * image)
  {
    auto sharing = ImageType::New();
    sharing->Graft(image);
    return sharing;
  };
  return LevelImages{ share(level.Fixed), share(level.Moving), level.VirtualShrinkFactors };
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::TellOfRun(const StageRun & run)
{
  if (m_HeldRuns != nullptr)
  {
    m_HeldRuns->push_back(run);
  }
  else
  {
    this->AnnounceRun(run);
  }
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::TellOfRunBeginning(const StageRun & run)
{
  // A run held back may yet be told of as the search's: while it runs, its iterations are the search's.
  m_CurrentStageName = m_HeldRuns != nullptr ? "search" : run.StageName;
  m_CurrentLevel = run.Level;
  m_CurrentShrinkFactors = run.ShrinkFactors;
  m_CurrentIteration = 0;
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::TellOfIteration(SizeValueType iteration, double metricValue)
{
  m_CurrentIteration = iteration;
  m_CurrentMetricValue = metricValue;
  this->InvokeEvent(IterationEvent());
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::TellOfRecordedRun(const RecordedRun & recorded)
{
  this->TellOfRunBeginning(recorded.Run);
  for (std::size_t iteration = 0; iteration < recorded.IterationValues.size(); ++iteration)
  {
    this->TellOfIteration(iteration + 1, recorded.IterationValues[iteration]);
  }
  if (recorded.Ended)
  {
    this->TellOfRun(recorded.Run);
  }
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::RunSideBySide(
  std::size_t numberOfTasks, const std::function<void(std::size_t, RunRecording *)> & run,
  const std::function<void(std::size_t, const std::function<void()> &)> & tellInTurn)
{
  const std::size_t threads = this->GetMultiThreader()->GetMaximumNumberOfThreads();
  if (!m_ConcurrentRuns || threads < 2 || numberOfTasks < 2)
  {
    for (std::size_t task = 0; task < numberOfTasks; ++task)
    {
      tellInTurn(task, [&run, task] { run(task, nullptr); });
    }
    return;
  }
  std::vector<RunRecording>       recordings(numberOfTasks);
  std::vector<std::exception_ptr> failures(numberOfTasks);
  std::atomic<std::size_t>        nextTask{ 0 };
  // Each lane takes the next task not yet taken: which lane runs a task changes nothing of its results.
  const auto lane = [&]
  {
    for (std::size_t task = nextTask++; task < numberOfTasks; task = nextTask++)
    {
      try
      {
        run(task, &recordings[task]);
      }
      catch (...)
      {
        failures[task] = std::current_exception();
      }
    }
  };
  std::vector<std::thread> lanes;
  for (std::size_t other = 1; other < std::min(threads, numberOfTasks); ++other)
  {
    try
    {
      lanes.emplace_back(lane);
    }
    catch (const std::system_error &)
    {
      // Without another thread the lanes that were started, and this one, take the tasks.
      break;
    }
  }
  lane();
  for (auto & other : lanes)
  {
    other.join();
  }
  for (std::size_t task = 0; task < numberOfTasks; ++task)
  {
    tellInTurn(task,
               [this, &recordings, &failures, task]
               {
                 for (const RecordedRun & recorded : recordings[task])
                 {
                   this->TellOfRecordedRun(recorded);
                 }
                 if (failures[task])
                 {
                   std::rethrow_exception(failures[task]);
                 }
               });
  }
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::AnnounceRun(const StageRun & run)
{
  m_CurrentStageName = run.StageName;
  m_CurrentLevel = run.Level;
  m_CurrentShrinkFactors = run.ShrinkFactors;
  m_CurrentIteration = run.Iterations;
  m_CurrentMetricValue = run.MetricValue;
  m_CurrentStopCondition = run.StopCondition;
  this->InvokeEvent(MultiResolutionIterationEvent());
  m_RunsDone += 1.0;
  const double share = (m_RunsDone - m_RunsDoneAtProgressBase) / (m_NumberOfRuns - m_RunsDoneAtProgressBase);
  this->UpdateProgress(static_cast<float>(std::min(1.0, m_ProgressBase + (1.0 - m_ProgressBase) * share)));
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::AffineFromRigid(const RigidTransformType * rigid) ->
  typename AffineTransformType::Pointer
{
  auto affine = AffineTransformType::New();
  affine->SetCenter(rigid->GetCenter());
  affine->SetMatrix(rigid->GetMatrix());
  affine->SetTranslation(rigid->GetTranslation());
  return affine;
}

template <typename TImage>
SizeValueType
AccurateRegistrationMethod<TImage>::GetNumberOfSamplesToDraw(unsigned int level, SizeValueType numberOfVoxels) const
{
  const SizeValueType configured = m_NumberOfSamples[level];
  if (level + 1 != m_NumberOfSamples.size() || !(m_FinestLevelSampleFraction > 0.0))
  {
    return configured;
  }
  const auto limit = static_cast<SizeValueType>(std::llround(m_FinestLevelSampleFraction * numberOfVoxels));
  return std::max<SizeValueType>(1, std::min(configured, limit));
}

template <typename TImage>
double
AccurateRegistrationMethod<TImage>::StagePlan::RunsBefore(unsigned int level) const
{
  double runs = 0.0;
  for (unsigned int before = 0; before < level; ++before)
  {
    runs += (RunsRigid(before) ? 1.0 : 0.0) + (RunsAffine(before) ? 1.0 : 0.0);
  }
  return runs;
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::RunStages(CarriedStart & carried, const LevelImages & level,
                                              unsigned int levelNumber, const SamplePointsType * samples,
                                              const StagePlan & plan, RunRecording * recording)
{
  if (plan.RunsRigid(levelNumber))
  {
    carried.MetricValue =
      this->RunLevel(carried.Rigid.GetPointer(), level, levelNumber, "rigid", m_MaximumIterations, samples, recording);
  }
  if (plan.RunsAffine(levelNumber))
  {
    if (carried.Affine.IsNull())
    {
      carried.Affine = AffineFromRigid(carried.Rigid);
    }
    carried.MetricValue = this->RunLevel(carried.Affine.GetPointer(), level, levelNumber, "affine", m_MaximumIterations,
                                         samples, recording);
  }
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::CarryStart(typename RigidTransformType::Pointer start,
                                               const std::vector<LevelImages> & pyramid, const LevelSamples & samples,
                                               unsigned int levels, const StagePlan & plan, RunRecording * recording)
  -> CarriedStart
{
  CarriedStart carried;
  carried.Rigid = start;
  carried.MetricValue = NumericTraits<double>::max();
  for (unsigned int level = 0; level < levels; ++level)
  {
    this->RunStages(carried, pyramid[level], level, samples[level].get().GetPointer(), plan, recording);
  }
  return carried;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::SearchStarts(const LevelImages & coarsest, const SamplePointsType * searchSamples)
  -> std::vector<typename RigidTransformType::Pointer>
{
  using InitializerType = CenteredTransformInitializer<RigidTransformType, ImageType, ImageType>;
  using RigidPointer = typename RigidTransformType::Pointer;

  // The candidates are made here, on this thread: reading a transform's parameters writes ITK's copy of them.
  const auto rotatedFrom = [](const RigidTransformType * start, const RotationType & rotation)
  {
    auto candidate = RigidTransformType::New();
    candidate->SetFixedParameters(start->GetFixedParameters());
    candidate->SetParameters(start->GetParameters());
    candidate->SetRotation(rotation[0] * Math::pi / 180.0, rotation[1] * Math::pi / 180.0,
                           rotation[2] * Math::pi / 180.0);
    return candidate;
  };
  // Each candidate's search, beside the others; its metric value at the end.
  const auto searchAll = [this, &coarsest, searchSamples](const std::vector<RigidPointer> & candidates)
  {
    std::vector<double> values(candidates.size());
    this->RunSideBySide(
      candidates.size(),
      [&](std::size_t candidate, RunRecording * recording)
      {
        values[candidate] = this->RunLevel(candidates[candidate].GetPointer(), coarsest, 0, "search",
                                           m_SearchIterations, searchSamples, recording);
      },
      [](std::size_t, const std::function<void()> & tell) { tell(); });
    return values;
  };

  // The centres are those of the coarsest level's images: the same up to the smoothing, and far fewer
  // voxels to sum. The better of the two centrings then tries the other starting rotations.
  std::vector<RigidPointer> centrings;
  std::vector<RigidPointer> unrotated;
  for (const bool useMoments : { false, true })
  {
    auto centred = RigidTransformType::New();
    auto initializer = InitializerType::New();
    initializer->SetTransform(centred);
    initializer->SetFixedImage(coarsest.Fixed);
    initializer->SetMovingImage(coarsest.Moving);
    if (useMoments)
    {
      initializer->MomentsOn();
    }
    else
    {
      initializer->GeometryOn();
    }
    initializer->InitializeTransform();
    centrings.push_back(centred);
    unrotated.push_back(rotatedFrom(centred, m_StartingRotations[0]));
  }
  const std::vector<double> unrotatedValues = searchAll(unrotated);
  RigidPointer              bestCentring;
  RigidPointer              bestUnrotated;
  double                    bestUnrotatedValue = NumericTraits<double>::max();
  for (std::size_t centring = 0; centring < centrings.size(); ++centring)
  {
    if (unrotatedValues[centring] < bestUnrotatedValue)
    {
      bestUnrotatedValue = unrotatedValues[centring];
      bestUnrotated = unrotated[centring];
      bestCentring = centrings[centring];
    }
  }
  if (bestUnrotated.IsNull())
  {
    itkExceptionMacro(<< "No starting position gives a finite metric value on the coarsest level");
  }
  std::vector<RigidPointer> rotated;
  for (std::size_t index = 1; index < m_StartingRotations.size(); ++index)
  {
    rotated.push_back(rotatedFrom(bestCentring, m_StartingRotations[index]));
  }
  const std::vector<double> rotatedValues = searchAll(rotated);
  RigidPointer              best = bestUnrotated;
  double                    bestValue = bestUnrotatedValue;
  for (std::size_t index = 0; index < rotated.size(); ++index)
  {
    if (rotatedValues[index] < bestValue)
    {
      bestValue = rotatedValues[index];
      best = rotated[index];
    }
  }
  std::vector<RigidPointer> starts{ best };
  if (best != bestUnrotated)
  {
    starts.push_back(bestUnrotated);
  }
  return starts;
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::GenerateData()
{
  this->UpdateProgress(0.0f);
  std::vector<LevelImages> pyramid = this->BuildPyramid();
  const auto               numberOfLevels = static_cast<unsigned int>(pyramid.size());
  StagePlan                plan;
  plan.AffineStage = m_AffineStage;
  plan.RigidLevels = m_AffineStage ? std::max(1u, std::min(m_NumberOfRigidLevels, numberOfLevels)) : numberOfLevels;
  plan.FirstAffineLevel = std::min(plan.RigidLevels - (m_AffineOnLastRigidLevel ? 1 : 0), numberOfLevels - 1);
  m_RunsDone = 0.0;
  m_ProgressBase = 0.0;
  m_RunsDoneAtProgressBase = 0.0;
  m_NumberOfRuns = 1.0 + m_StartingRotations.size() + plan.RunsBefore(numberOfLevels);
  m_NumberOfSamplesDrawn.clear();
  for (unsigned int level = 0; level < numberOfLevels; ++level)
  {
    m_NumberOfSamplesDrawn.push_back(
      this->GetNumberOfSamplesToDraw(level, pyramid[level].Fixed->GetLargestPossibleRegion().GetNumberOfPixels()));
  }

  // Each level's sample points serve every stage run on it. The search's points are drawn first, here: the
  // first generator made in the process makes ITK's global one.
  const SamplePointsPointer searchSamples = this->DrawSamples(pyramid[0].Fixed, m_NumberOfSearchSamples, 1.0, m_Seed);
  // Declared after the pyramid, whose images the draws read: destroyed first, it waits for draws still running.
  const LevelSamples samples = this->StartDrawingLevelSamples(pyramid);
  const auto         starts = this->SearchStarts(pyramid[0], searchSamples);
  const unsigned int comparedLevels = std::min(m_NumberOfStartComparisonLevels, numberOfLevels);
  CarriedStart       chosen = this->ChooseStart(starts, pyramid, samples, comparedLevels, plan);
  for (unsigned int level = 0; level < numberOfLevels; ++level)
  {
    if (level >= comparedLevels)
    {
      this->RunStages(chosen, pyramid[level], level, samples[level].get().GetPointer(), plan, nullptr);
    }
    // A level's images serve no later stage.
    pyramid[level] = LevelImages();
  }
  this->UpdateProgress(1.0f);
  if (m_AffineStage)
  {
    this->SetTransform(chosen.Affine);
  }
  else
  {
    this->SetTransform(chosen.Rigid);
  }
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::ChooseStart(const std::vector<typename RigidTransformType::Pointer> & starts,
                                                const std::vector<LevelImages> & pyramid, const LevelSamples & samples,
                                                unsigned int levels, const StagePlan & plan) -> CarriedStart
{
  if (starts.size() == 1)
  {
    return this->CarryStart(starts.front(), pyramid, samples, levels, plan, nullptr);
  }
  // Each start's runs are held until the better is known: the other's are then told of as the search's.
  m_ProgressBase = this->GetProgress();
  m_RunsDoneAtProgressBase = m_RunsDone;
  m_NumberOfRuns += static_cast<double>(starts.size() - 1) * plan.RunsBefore(levels);
  std::vector<CarriedStart>          results(starts.size());
  std::vector<std::vector<StageRun>> held(starts.size());
  this->RunSideBySide(
    starts.size(),
    [&](std::size_t start, RunRecording * recording)
    { results[start] = this->CarryStart(starts[start], pyramid, samples, levels, plan, recording); },
    [&](std::size_t start, const std::function<void()> & tell)
    {
      m_HeldRuns = &held[start];
      try
      {
        tell();
      }
      catch (...)
      {
        // The runs held end here: a later run must not keep holding its runs in them.
        m_HeldRuns = nullptr;
        throw;
      }
      m_HeldRuns = nullptr;
      results[start].Runs = std::move(held[start]);
    });
  // On equal values the search's own choice, the first, goes on.
  const auto chosen = std::min_element(results.begin(), results.end(),
                                       [](const CarriedStart & first, const CarriedStart & second)
                                       { return first.MetricValue < second.MetricValue; });
  for (auto result = results.begin(); result != results.end(); ++result)
  {
    if (result != chosen)
    {
      for (StageRun run : result->Runs)
      {
        run.StageName = "search";
        this->AnnounceRun(run);
      }
    }
  }
  for (const StageRun & run : chosen->Runs)
  {
    this->AnnounceRun(run);
  }
  return std::move(*chosen);
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::PrintSelf(std::ostream & os, Indent indent) const
{
  Superclass::PrintSelf(os, indent);

  const auto printValues = [&os](const auto & values)
  {
    for (const auto & value : values)
    {
      os << ' ' << value;
    }
    os << std::endl;
  };
  os << indent << "AffineStage: " << (m_AffineStage ? "On" : "Off") << std::endl;
  os << indent << "SmoothingSigmas:";
  printValues(m_SmoothingSigmas);
  os << indent << "VirtualSpacings:";
  printValues(m_VirtualSpacings);
  os << indent << "NumberOfSamples:";
  printValues(m_NumberOfSamples);
  os << indent << "MaximumSteps:";
  printValues(m_MaximumSteps);
  os << indent << "MinimumSteps:";
  printValues(m_MinimumSteps);
  os << indent << "FlatSampleRates:";
  printValues(m_FlatSampleRates);
  os << indent << "EdgeQuantile: " << m_EdgeQuantile << std::endl;
  os << indent << "FinestLevelSampleFraction: " << m_FinestLevelSampleFraction << std::endl;
  os << indent << "NumberOfRigidLevels: " << m_NumberOfRigidLevels << std::endl;
  os << indent << "NumberOfHistogramBins: " << m_NumberOfHistogramBins << std::endl;
  os << indent << "MaximumIterations: " << m_MaximumIterations << std::endl;
  os << indent << "StartingRotations:";
  printValues(m_StartingRotations);
  os << indent << "SearchIterations: " << m_SearchIterations << std::endl;
  os << indent << "NumberOfSearchSamples: " << m_NumberOfSearchSamples << std::endl;
  os << indent << "NumberOfStartComparisonLevels: " << m_NumberOfStartComparisonLevels << std::endl;
  os << indent << "AffineOnLastRigidLevel: " << (m_AffineOnLastRigidLevel ? "On" : "Off") << std::endl;
  os << indent << "ConcurrentRuns: " << (m_ConcurrentRuns ? "On" : "Off") << std::endl;
  os << indent << "NumberOfSamplesToThread: " << m_NumberOfSamplesToThread << std::endl;
  os << indent << "ConvergenceWindowSize: " << m_ConvergenceWindowSize << std::endl;
  os << indent << "MinimumConvergenceValue: " << m_MinimumConvergenceValue << std::endl;
  os << indent << "FinestLevelMinimumConvergenceValue: " << m_FinestLevelMinimumConvergenceValue << std::endl;
  os << indent << "SpacingPerSigma: " << m_SpacingPerSigma << std::endl;
  os << indent << "RelaxationFactor: " << m_RelaxationFactor << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
}
} // end namespace itk

#endif // itkAccurateRegistrationMethod_hxx
