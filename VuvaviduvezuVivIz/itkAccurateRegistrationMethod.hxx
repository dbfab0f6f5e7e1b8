/*=========================================================================
 *  regtool - Licensed under the Apache License, Version 2.0.
 *=========================================================================*/
#ifndef itkAccurateRegistrationMethod_hxx
#define itkAccurateRegistrationMethod_hxx

#include "itkAccurateRegistrationMethod.h"
#include "itkCenteredTransformInitializer.h"
#include "itkCommand.h"
#include "itkImageRegistrationMethodv4.h"
#include "itkMath.h"
#include "itkRegistrationParameterScalesFromPhysicalShift.h"
#include "itkShrinkImageFilter.h"
#include "itkSmoothingRecursiveGaussianImageFilter.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace itk
{
template <typename TImage>
AccurateRegistrationMethod<TImage>::AccurateRegistrationMethod()
  : m_SmoothingSigmas{ 4.0, 2.0, 0.0 }
  , m_VirtualSpacings{ 8.0, 4.0, 2.0 }
  , m_NumberOfSamples{ 3000, 6000, 20000 }
  , m_MaximumSteps{ 4.0, 2.0, 1.0 }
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
      m_MaximumSteps.size() != numberOfLevels)
  {
    itkExceptionMacro(<< "SmoothingSigmas, VirtualSpacings, NumberOfSamples and MaximumSteps must have one entry per "
                         "level; they have "
                      << numberOfLevels << ", " << m_VirtualSpacings.size() << ", " << m_NumberOfSamples.size()
                      << " and " << m_MaximumSteps.size());
  }
  if (m_StartingRotations.empty())
  {
    itkExceptionMacro(<< "StartingRotations must hold at least one rotation");
  }
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::ShrinkFactorsFor(const ImageType * image, double spacing) -> ShrinkFactorsType
{
  ShrinkFactorsType factors;
  const auto &      size = image->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    const double factor = std::floor(spacing / image->GetSpacing()[axis] + 0.5);
    // Never below one voxel per axis, and never fewer than 4 voxels left on an axis.
    const double largest = std::max(1.0, std::floor(static_cast<double>(size[axis]) / 4.0));
    factors[axis] = static_cast<unsigned int>(std::max(1.0, std::min(factor, largest)));
  }
  return factors;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::SmoothAndShrink(ImageType * image, double sigma, double spacing) -> ImagePointer
{
  using SmootherType = SmoothingRecursiveGaussianImageFilter<ImageType, ImageType>;
  using ShrinkerType = ShrinkImageFilter<ImageType, ImageType>;

  ImagePointer result = image;
  if (sigma > 0.0)
  {
    auto smoother = SmootherType::New();
    smoother->SetInput(image);
    smoother->SetSigma(sigma);
    smoother->Update();
    result = smoother->GetOutput();
    result->DisconnectPipeline();
  }
  const ShrinkFactorsType factors = ShrinkFactorsFor(result, spacing);
  if (factors != ShrinkFactorsType(1u))
  {
    auto shrinker = ShrinkerType::New();
    shrinker->SetInput(result);
    shrinker->SetShrinkFactors(factors);
    shrinker->Update();
    result = shrinker->GetOutput();
    result->DisconnectPipeline();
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
  // Finest level first: each coarser level smooths the one below it by what its sigma lacks, so that
  // only the finest smoothing works on the full-size images.
  for (auto level = numberOfLevels; level-- > 0;)
  {
    const double sigma = m_SmoothingSigmas[level];
    const double extraSigma = sigma > sigmaSoFar ? std::sqrt(sigma * sigma - sigmaSoFar * sigmaSoFar) : 0.0;
    // The smoothed images are subsampled to about half the sigma: finer would hold no more detail.
    fixed = SmoothAndShrink(fixed, extraSigma, 0.5 * sigma);
    moving = SmoothAndShrink(moving, extraSigma, 0.5 * sigma);
    sigmaSoFar = std::max(sigma, sigmaSoFar);
    levels[level].Fixed = fixed;
    levels[level].Moving = moving;
    levels[level].VirtualShrinkFactors = ShrinkFactorsFor(fixed, m_VirtualSpacings[level]);
  }
  return levels;
}

template <typename TImage>
template <typename TTransform>
double
AccurateRegistrationMethod<TImage>::RunLevel(TTransform * transform, const LevelImages & level,
                                             unsigned int levelNumber, const char * stageName, SizeValueType iterations)
{
  using RegistrationType = ImageRegistrationMethodv4<ImageType, ImageType, TTransform>;
  using ScalesEstimatorType = RegistrationParameterScalesFromPhysicalShift<MetricType>;

  m_CurrentStageName = stageName;
  m_CurrentLevel = levelNumber;
  m_CurrentShrinkFactors = level.VirtualShrinkFactors;
  m_CurrentSmoothingSigma = m_SmoothingSigmas[levelNumber];
  m_CurrentIteration = 0;

  auto metric = MetricType::New();
  metric->SetNumberOfHistogramBins(m_NumberOfHistogramBins);
  // Derivatives by central differences at the sample points: no gradient image of the level is made.
  metric->SetUseFixedImageGradientFilter(false);
  metric->SetUseMovingImageGradientFilter(false);
  metric->SetFixedImageMask(this->GetFixedImageMask());
  metric->SetMovingImageMask(this->GetMovingImageMask());

  auto scalesEstimator = ScalesEstimatorType::New();
  scalesEstimator->SetMetric(metric);
  scalesEstimator->SetTransformForward(true);

  auto optimizer = OptimizerType::New();
  optimizer->SetScalesEstimator(scalesEstimator);
  optimizer->SetDoEstimateLearningRateOnce(true);
  optimizer->SetDoEstimateLearningRateAtEachIteration(false);
  optimizer->SetMaximumStepSizeInPhysicalUnits(m_MaximumSteps[levelNumber]);
  optimizer->SetNumberOfIterations(iterations);
  optimizer->SetRelaxationFactor(0.5);
  optimizer->SetGradientMagnitudeTolerance(1e-12);
  optimizer->SetMinimumStepLength(0.0);
  optimizer->SetReturnBestParametersAndValue(true);

  // The first step's length is known once the optimizer has estimated it from the physical shifts:
  // the search ends when the step has shrunk to RelativeMinimumStep of it.
  auto observer = FunctionCommand::New();
  observer->SetCallback(
    [this, optimizer](const EventObject &)
    {
      if (optimizer->GetCurrentIteration() == 0)
      {
        optimizer->SetMinimumStepLength(optimizer->GetLearningRate() * m_RelativeMinimumStep);
      }
      m_CurrentIteration = optimizer->GetCurrentIteration() + 1;
      m_CurrentMetricValue = optimizer->GetValue();
      this->InvokeEvent(IterationEvent());
    });
  optimizer->AddObserver(IterationEvent(), observer);

  SizeValueType virtualVoxels = 1;
  const auto &  fixedSize = level.Fixed->GetLargestPossibleRegion().GetSize();
  for (unsigned int axis = 0; axis < ImageDimension; ++axis)
  {
    virtualVoxels *= std::max<SizeValueType>(1, fixedSize[axis] / level.VirtualShrinkFactors[axis]);
  }
  const double samplingPercentage =
    std::min(1.0, static_cast<double>(m_NumberOfSamples[levelNumber]) / static_cast<double>(virtualVoxels));

  auto registration = RegistrationType::New();
  registration->SetFixedImage(level.Fixed);
  registration->SetMovingImage(level.Moving);
  registration->SetMetric(metric);
  registration->SetOptimizer(optimizer);
  registration->SetInitialTransform(transform);
  registration->InPlaceOn();
  registration->SetNumberOfLevels(1);
  registration->SetShrinkFactorsPerDimension(0, level.VirtualShrinkFactors);
  typename RegistrationType::SmoothingSigmasArrayType sigmas(1);
  sigmas.Fill(0.0);
  registration->SetSmoothingSigmasPerLevel(sigmas);
  registration->SetMetricSamplingStrategy(RegistrationType::MetricSamplingStrategyEnum::RANDOM);
  registration->SetMetricSamplingPercentage(samplingPercentage);
  registration->MetricSamplingReinitializeSeed(m_Seed);
  registration->Update();

  m_CurrentIteration = optimizer->GetCurrentIteration();
  m_CurrentMetricValue = optimizer->GetValue();
  m_CurrentStopCondition = optimizer->GetStopConditionDescription();
  this->InvokeEvent(MultiResolutionIterationEvent());
  m_RunsDone += 1.0;
  this->UpdateProgress(static_cast<float>(std::min(1.0, m_RunsDone / m_NumberOfRuns)));
  return m_CurrentMetricValue;
}

template <typename TImage>
auto
AccurateRegistrationMethod<TImage>::SearchStart(const LevelImages & coarsest) -> typename RigidTransformType::Pointer
{
  using InitializerType = CenteredTransformInitializer<RigidTransformType, ImageType, ImageType>;

  typename RigidTransformType::Pointer best;
  double                               bestValue = NumericTraits<double>::max();
  for (const bool useMoments : { false, true })
  {
    // The centres are those of the coarsest level's images: the same up to the smoothing, and far
    // fewer voxels to sum.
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

    for (const auto & rotation : m_StartingRotations)
    {
      auto candidate = RigidTransformType::New();
      candidate->SetFixedParameters(centred->GetFixedParameters());
      candidate->SetParameters(centred->GetParameters());
      candidate->SetRotation(rotation[0] * Math::pi / 180.0, rotation[1] * Math::pi / 180.0,
                             rotation[2] * Math::pi / 180.0);
      const double value = this->RunLevel(candidate.GetPointer(), coarsest, 0, "search", m_SearchIterations);
      if (value < bestValue)
      {
        bestValue = value;
        best = candidate;
      }
    }
  }
  return best;
}

template <typename TImage>
void
AccurateRegistrationMethod<TImage>::GenerateData()
{
  this->UpdateProgress(0.0f);
  std::vector<LevelImages> pyramid = this->BuildPyramid();
  const auto               numberOfLevels = static_cast<unsigned int>(pyramid.size());
  const unsigned int       rigidLevels =
    m_AffineStage ? std::max(1u, std::min(m_NumberOfRigidLevels, numberOfLevels)) : numberOfLevels;
  m_RunsDone = 0.0;
  m_NumberOfRuns =
    2.0 * m_StartingRotations.size() + rigidLevels + (m_AffineStage ? numberOfLevels - rigidLevels + 1 : 0);

  typename RigidTransformType::Pointer rigid = this->SearchStart(pyramid[0]);
  for (unsigned int level = 0; level < rigidLevels; ++level)
  {
    this->RunLevel(rigid.GetPointer(), pyramid[level], level, "rigid", m_MaximumIterations);
  }
  if (!m_AffineStage)
  {
    this->UpdateProgress(1.0f);
    this->SetTransform(rigid);
    return;
  }

  auto affine = AffineTransformType::New();
  affine->SetCenter(rigid->GetCenter());
  affine->SetMatrix(rigid->GetMatrix());
  affine->SetTranslation(rigid->GetTranslation());
  for (unsigned int level = rigidLevels - 1; level < numberOfLevels; ++level)
  {
    this->RunLevel(affine.GetPointer(), pyramid[level], level, "affine", m_MaximumIterations);
    // A level's images serve no later stage.
    pyramid[level] = LevelImages();
  }
  this->UpdateProgress(1.0f);
  this->SetTransform(affine);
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
  os << indent << "NumberOfRigidLevels: " << m_NumberOfRigidLevels << std::endl;
  os << indent << "NumberOfHistogramBins: " << m_NumberOfHistogramBins << std::endl;
  os << indent << "MaximumIterations: " << m_MaximumIterations << std::endl;
  os << indent << "RelativeMinimumStep: " << m_RelativeMinimumStep << std::endl;
  os << indent << "StartingRotations:";
  printValues(m_StartingRotations);
  os << indent << "SearchIterations: " << m_SearchIterations << std::endl;
  os << indent << "Seed: " << m_Seed << std::endl;
}
} // end namespace itk

#endif // itkAccurateRegistrationMethod_hxx
